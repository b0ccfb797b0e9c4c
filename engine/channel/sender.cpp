/*
 * Passes TCP frames from producer threads to a connection's writer through one bounded byte
 * buffer, and hands connect requests to a channel. A producer appends under the queue's mutex; the
 * writer swaps the filled buffer for its own emptied one, which makes room for waiting producers.
 * A writer that finds nothing is marked idle, and the next accepted push clears the mark and calls
 * the waker. Waking, counting and logging happen after the mutex is released. Closing refuses new
 * pushes but leaves queued frames to be taken.
 */
#include "engine/channel/sender.h"

#include "engine/channel/tcp_frame.h"
#include "engine/protocol/packet.h"
#include "engine/util/log.h"

namespace wexo {

namespace {
std::shared_ptr<spdlog::logger> lg() {
  static auto l = log::target("wexo::channel::sender");
  return l;
}

// Full becomes WouldBlock and anything else becomes the closed error, so `p` must not be Ok.
Status refused(FrameQueue::Push p) {
  if (p == FrameQueue::Push::Full) return fail(Error{ErrorKind::WouldBlock, "通道已满，发生丢包"});
  return fail(Error{ErrorKind::ConnectionRefused, "通道关闭，发生丢包"});
}
}  // namespace

// Needs `mu_` held. `wake` is written on Ok alone, and a caller that gets true must call
// wake_writer after unlocking: the idle mark is cleared here, so no later push would do it.
FrameQueue::Push FrameQueue::push_locked(std::span<const std::uint8_t> packet, bool& wake) {
  if (closed_ || oversize_) return Push::Closed;
  auto head = tcp_frame_header(packet.size());
  if (!head) {
    // A packet too long for the length field stores nothing, yet answers Ok and wakes an idle
    // writer, which learns of it from take. Later pushes get Closed.
    oversize_ = true;
  } else {
    // An empty queue takes any frame, so a packet larger than the bound still gets through.
    const std::size_t bound = is_control_packet(packet) ? limit_ + reserve_ : limit_;
    // With the default sizes and 262000 bytes pending, a 1400-byte packet needs 263404: above the
    // data bound of 262144, so data is refused, but below the control bound of 327680.
    if (!pending_.empty() && pending_.size() + kTcpFrameHeaderLen + packet.size() > bound)
      return Push::Full;
    if (pending_.capacity() == 0) pending_.reserve(limit_ + reserve_);
    pending_.insert(pending_.end(), head->begin(), head->end());
    pending_.insert(pending_.end(), packet.begin(), packet.end());
  }
  wake = writer_idle_;
  writer_idle_ = false;
  return Push::Ok;
}

void FrameQueue::wake_writer() {
  std::function<void()> w;
  {
    std::lock_guard lock(mu_);
    // Copied so that the call runs without the lock; a waker that enters the queue again would
    // otherwise deadlock.
    w = waker_;
  }
  if (w) w();
}

void FrameQueue::note_dropped(QueuedKind kind, std::uint64_t count) {
  const auto i = static_cast<std::size_t>(kind);
  // fetch_add returns the count before the addition. Relaxed order is enough because the counter
  // guards no other data.
  const std::uint64_t total = dropped_[i].fetch_add(count, std::memory_order_relaxed) + count;
  if (drop_log_[i].allow()) lg()->warn("通道已满，丢弃{}包 累计={}", queued_kind_name(kind), total);
}

void FrameQueue::note_dropped_frames(std::span<const std::uint8_t> frames) {
  std::array<std::uint64_t, kQueuedKinds> counts{};
  // Frames built by the caller: marker, 3-byte length, packet; a cut one is not counted.
  for (std::size_t at = 0; at + kTcpFrameHeaderLen <= frames.size();) {
    // The length is big-endian: bytes 00 05 78 give 1400, so the next frame starts 1404 bytes
    // further on.
    const std::size_t len =
        (std::size_t{frames[at + 1]} << 16) | (std::size_t{frames[at + 2]} << 8) | frames[at + 3];
    const std::size_t start = at + kTcpFrameHeaderLen;
    if (len > frames.size() - start) break;
    ++counts[static_cast<std::size_t>(queued_kind(frames.subspan(start, len)))];
    at = start + len;
  }
  for (std::size_t i = 0; i < kQueuedKinds; ++i)
    if (counts[i] != 0) note_dropped(static_cast<QueuedKind>(i), counts[i]);
}

void FrameQueue::note_waited() {
  const std::uint64_t total = waited_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (wait_log_.allow()) lg()->info("通道已满，等待发送 累计={}次", total);
}

std::uint64_t FrameQueue::dropped(QueuedKind kind) const {
  return dropped_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

std::uint64_t FrameQueue::waited() const {
  return waited_.load(std::memory_order_relaxed);
}

FrameQueue::Push FrameQueue::push(std::span<const std::uint8_t> packet) {
  bool wake = false;
  Push r;
  {
    std::lock_guard lock(mu_);
    r = push_locked(packet, wake);
  }
  if (wake) wake_writer();
  if (r == Push::Full) note_dropped(queued_kind(packet));
  return r;
}

FrameQueue::Push FrameQueue::push_wait(std::span<const std::uint8_t> packet,
                                       std::chrono::microseconds max_wait) {
  bool wake = false;
  bool waited = false;
  Push r;
  {
    std::unique_lock lock(mu_);
    // Fixed once, so wakeups that bring too little room do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    for (;;) {
      r = push_locked(packet, wake);
      if (r != Push::Full) break;
      waited = true;
      ++waiting_;
      const bool timed_out = room_.wait_until(lock, deadline) == std::cv_status::timeout;
      --waiting_;
      if (timed_out) {
        // One last try, since the writer may have made room while this thread was getting the lock
        // back.
        r = push_locked(packet, wake);
        break;
      }
    }
  }
  if (wake) wake_writer();
  if (waited) note_waited();
  if (r == Push::Full) note_dropped(queued_kind(packet));
  return r;
}

FrameQueue::Push FrameQueue::push_frames_wait(std::vector<std::uint8_t>& frames,
                                              std::chrono::microseconds max_wait) {
  bool wake = false;
  bool waited = false;
  Push r = Push::Full;
  {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    for (bool timed_out = false;;) {
      if (closed_ || oversize_) {
        r = Push::Closed;
        break;
      }
      // The swap needs a caller's buffer at least as large as the queue's own reservation. A
      // smaller one would leave `pending_` to regrow on later pushes, so it falls through to the
      // copy.
      if (pending_.empty() && frames.capacity() >= limit_ + reserve_) {
        pending_.swap(frames);
        frames.clear();
        wake = writer_idle_;
        writer_idle_ = false;
        r = Push::Ok;
        break;
      }
      // The batch is held to the data bound: with a limit of 262144 and 200000 bytes pending,
      // 62144 more bytes fit and 62145 do not.
      if (pending_.empty() || pending_.size() + frames.size() <= limit_) {
        if (pending_.capacity() == 0) pending_.reserve(limit_ + reserve_);
        pending_.insert(pending_.end(), frames.begin(), frames.end());
        frames.clear();
        wake = writer_idle_;
        writer_idle_ = false;
        r = Push::Ok;
        break;
      }
      if (timed_out) break;
      waited = true;
      ++waiting_;
      timed_out = room_.wait_until(lock, deadline) == std::cv_status::timeout;
      --waiting_;
    }
  }
  if (wake) wake_writer();
  if (waited) note_waited();
  if (r == Push::Full) note_dropped_frames(frames);
  return r;
}

bool FrameQueue::take(std::vector<std::uint8_t>& out, bool& oversize) {
  out.clear();
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    // Reported after the frames ahead of it are gone: the call that returns them leaves `oversize`
    // false, and the next one returns true with `out` empty.
    oversize = oversize_ && pending_.empty();
    if (pending_.empty()) {
      // After a close or a too-long packet no push will be accepted, so there is no wake to ask
      // for.
      writer_idle_ = !oversize && !closed_;
      return oversize;
    }
    if (out.capacity() == 0) out.reserve(limit_ + reserve_);
    // The writer's cleared buffer becomes the queue's, so the two alternate and keep their
    // capacity.
    out.swap(pending_);
    // After the frames before it are written, the too-long packet ends the writer.
    notify = waiting_ != 0;
  }
  if (notify) room_.notify_all();
  return true;
}

void FrameQueue::set_waker(std::function<void()> waker) {
  bool idle;
  {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
    // Wakes due before a waker was set reached nobody, so an idle writer, a close or queued frames
    // call it now.
    idle = writer_idle_ || closed_ || !pending_.empty();
  }
  if (idle) wake_writer();
}

void FrameQueue::close() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake = writer_idle_;
    writer_idle_ = false;
  }
  room_.notify_all();
  if (wake) wake_writer();
}

void FrameQueue::abandon() {
  {
    std::lock_guard lock(mu_);
    // Set before closing, so a writer woken by the close already finds the flag.
    abandoned_ = true;
  }
  close();
}

bool FrameQueue::is_open() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

bool FrameQueue::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

// Byte 1 holds the protocol and byte 2 the control sub-type. The result serves counting, while
// is_control_packet picks the bound, and the two can differ: an unknown protocol is Other here but
// bounded as data there.
QueuedKind queued_kind(std::span<const std::uint8_t> packet) {
  if (packet.size() < 3) return QueuedKind::Other;
  switch (static_cast<Protocol>(packet[1])) {
    case Protocol::IpTurn:
      return QueuedKind::Data;
    case Protocol::Service:
      return QueuedKind::Service;
    case Protocol::Error:
      return QueuedKind::Error;
    case Protocol::PeerTurn:
      return QueuedKind::PeerTurn;
    case Protocol::Control:
      switch (packet[2]) {
        case header_start::kPing.sub_type:
          return QueuedKind::Ping;
        case header_start::kPong.sub_type:
          return QueuedKind::Pong;
        case header_start::kPunchRequest.sub_type:
        case header_start::kPunchResponse.sub_type:
          return QueuedKind::Punch;
        case header_start::kAddrResponse.sub_type:
          return QueuedKind::Address;
        default:
          return QueuedKind::Other;
      }
  }
  return QueuedKind::Other;
}

const char* queued_kind_name(QueuedKind kind) {
  // Indexed by the enum's value, so the order must follow QueuedKind.
  static constexpr std::array<const char*, kQueuedKinds> kNames{
      "data", "peer-turn", "ping", "pong", "punch", "addr", "service", "error", "other"};
  return kNames[static_cast<std::size_t>(kind)];
}

bool is_control_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2) return false;
  const auto p = static_cast<Protocol>(packet[1]);
  return p == Protocol::Service || p == Protocol::Error || p == Protocol::Control;
}

PacketSender::PacketSender(std::shared_ptr<boost::asio::io_context> io,
                           std::shared_ptr<FrameQueue> queue)
    : token_(std::make_shared<Token>()) {
  // Filled in place: a temporary Token would close the queue when it went away.
  token_->io = std::move(io);
  token_->queue = std::move(queue);
}

// Wakes an idle writer and refuses new frames; those already queued can still be taken.
PacketSender::Token::~Token() {
  if (queue) queue->close();
}

void PacketSender::abandon() const {
  if (token_) token_->queue->abandon();
}

Status PacketSender::try_send(std::span<const std::uint8_t> bytes) const {
  if (!token_) return refused(FrameQueue::Push::Closed);
  auto r = token_->queue->push(bytes);
  if (r != FrameQueue::Push::Ok) return refused(r);
  return {};
}

Status PacketSender::send_wait(std::span<const std::uint8_t> bytes,
                               std::chrono::microseconds max_wait) const {
  if (!token_) return refused(FrameQueue::Push::Closed);
  auto r = token_->queue->push_wait(bytes, max_wait);
  if (r != FrameQueue::Push::Ok) return refused(r);
  return {};
}

Status PacketSender::send_frames_wait(std::vector<std::uint8_t>& frames,
                                      std::chrono::microseconds max_wait) const {
  if (!token_) return refused(FrameQueue::Push::Closed);
  auto r = token_->queue->push_frames_wait(frames, max_wait);
  if (r != FrameQueue::Push::Ok) return refused(r);
  return {};
}

void ConnectRequestSender::push(ConnectRequest req) const {
  // Copied first, because `req` may have been moved from when the log needs the address.
  auto dest = req.destination;
  if (!chan_ || !chan_->try_send(boost::system::error_code{}, std::move(req))) {
    lg()->warn("try_connect_tcp failed {}", addr_text(dest));
  }
}

void ConnectRequestSender::connect_tcp_server(
    Bytes first_packet, const SocketAddr& server,
    std::function<void(const std::string&)> on_failure) const {
  push(ConnectRequest{std::move(first_packet), std::nullopt, server, true, std::move(on_failure)});
}

void ConnectRequestSender::connect_tcp_punch(Bytes first_packet, const SocketAddr& peer) const {
  push(ConnectRequest{std::move(first_packet), std::uint16_t{0}, peer, false});
}

void ConnectRequestSender::connect_ws(Bytes, const std::string&) const {
  lg()->warn("try_connect_ws failed");
}

}  // namespace wexo
