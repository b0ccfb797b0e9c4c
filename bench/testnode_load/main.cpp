// testnode_load: how fast the test node relays. Two members register with a node (one started in
// this process, or an external one given with --server) and each sends data frames to the other
// as fast as TCP takes them; each side counts the frames it receives. Bounded by a frame count
// and a time limit. Prints frames/s and MB/s per direction and in total.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client.h"
#include "log.h"
#include "options.h"
#include "server.h"

using namespace testnode;
using Clock = std::chrono::steady_clock;

namespace {

// Each of two clients gets one sending and one receiving thread, and the two threads working on
// the same direction share one Direction record. The senders write a prebuilt block of frames
// until their count or deadline is reached, while the receivers cut the TCP stream back into
// frames and count them. Both clients must have joined before any thread starts, because the
// senders need the addresses given at registration. Rates run from the common start to the last
// frame received, and the exit code tells whether the sent and received counts agree.
struct Args {
  std::uint64_t frames = 500000;  // per direction
  double seconds = 5;
  std::size_t size = 1400;  // packet bytes (header included)
  std::string server;       // HOST:PORT of an external node
  std::string token = "load-token";
  int threads = 2;
};

const char* kUsage =
    "usage: testnode_load [--frames N] [--seconds S] [--size BYTES] [--threads N]\n"
    "                     [--server HOST:PORT --token T]\n"
    "  --frames N    frames per direction (default 500000)\n"
    "  --seconds S   time limit of the sending phase (default 5)\n"
    "  --size BYTES  packet size with its 12-byte header, 12..65536 (default 1400)\n"
    "  --threads N   I/O threads of the in-process node (default 2)\n"
    "  --server      use a running testnode instead of one in this process\n"
    "  --token       that node's token\n";

// Every option except --help takes a value, so a trailing option without one is refused like an
// unknown one. False always leads to the usage text and exit code 2, --help included.
bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--help") return false;
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    try {
      if (k == "--frames")
        a.frames = std::stoull(v);
      else if (k == "--seconds")
        a.seconds = std::stod(v);
      else if (k == "--size")
        a.size = std::stoul(v);
      else if (k == "--threads")
        a.threads = std::stoi(v);
      else if (k == "--server")
        a.server = v;
      else if (k == "--token")
        a.token = v;
      else
        return false;
    } catch (...) {
      // The std::sto* conversions throw on text that is no number or does not fit the type; both
      // end in the usage text.
      return false;
    }
  }
  return a.size >= kPacketHeader && a.size <= kMaxFrameLen && a.frames > 0 && a.seconds > 0 &&
         a.threads > 0;
}

// The counters are atomic because different threads update and read them. The time points are
// plain: only the receiving thread writes them, and main reads `last` after joining it.
struct Direction {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  Clock::time_point first{}, last{};
};

// The deadline is checked between blocks, not within one, and d.sent grows only once a whole block
// has been written.
void send_frames(int fd, Ip4 src, Ip4 dst, const Args& a, Clock::time_point deadline,
                 Direction& d) {
  // One block of back-to-back frames, written again and again.
  const std::size_t frame = kFrameHeader + a.size;
  // As many whole frames as fit in 256 KiB, but at least one. With the largest packet of 65536
  // bytes the frame header leaves room for 3, not 4.
  const std::size_t per_block = std::max<std::size_t>(1, (256 * 1024) / frame);
  Bytes block(per_block * frame, 0x5A);
  for (std::size_t i = 0; i < per_block; ++i) {
    std::uint8_t* f = block.data() + i * frame;
    write_frame_header(f, a.size);
    write_header(f + kFrameHeader, 0x02, Proto::IpTurn, ipturn::kIpv4, 0x66, src, dst);
  }
  std::uint64_t left = a.frames;
  while (left > 0 && Clock::now() < deadline) {
    // The last round may be shorter: with 250 frames left and 100 per block, the rounds write 100,
    // 100 and 50.
    std::size_t n = std::min<std::uint64_t>(left, per_block);
    std::size_t off = 0, total = n * frame;
    while (off < total) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
      // would end the process.
      ssize_t w = ::send(fd, block.data() + off, total - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      // send may take only part of the block. Going on from the exact offset keeps the frame
      // boundaries intact for the reader.
      off += std::size_t(w);
    }
    left -= n;
    d.sent += n;
  }
}

// `pending` holds bytes already taken off the socket. They go in front of anything read here,
// since dropping them would lose the position of the frame boundaries.
void receive_frames(int fd, Bytes pending, const Args& a, Clock::time_point deadline,
                    Direction& d) {
  Bytes buf(1 << 20);
  std::size_t len = std::min(pending.size(), buf.size());
  std::memcpy(buf.data(), pending.data(), len);
  while (d.received.load() < a.frames) {
    std::size_t pos = 0;
    for (;;) {
      auto scan = scan_frame(std::span<const std::uint8_t>(buf.data() + pos, len - pos));
      if (scan.status != FrameStatus::Complete) break;
      const std::uint8_t* p = buf.data() + pos + kFrameHeader;
      // Byte 1 of the packet header is the protocol. Frames of other protocols are stepped over
      // without being counted.
      if (p[1] == std::uint8_t(Proto::IpTurn)) {
        auto now = Clock::now();
        if (d.received.load() == 0) d.first = now;
        d.last = now;
        d.received++;
      }
      pos += kFrameHeader + scan.packet_len;
    }
    // Moves the unfinished frame to the front so the next recv can complete it. With 3000 bytes
    // read and frames of 1404, two are consumed (pos 2808) and 192 bytes stay.
    std::memmove(buf.data(), buf.data() + pos, len - pos);
    len -= pos;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Returning here also keeps a negative timeout from poll, which would wait without limit.
    if (left.count() <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, int(left.count())) <= 0) return;
    ssize_t r = ::recv(fd, buf.data() + len, buf.size() - len, 0);
    if (r <= 0) return;
    len += std::size_t(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  logger()->set_level(spdlog::level::warn);

  // Declaration order matters: the node refers to *io, so it is declared later and destroyed
  // first.
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<Server> node;
  std::vector<std::thread> io_threads;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  if (a.server.empty()) {
    Options o;
    // Port 0 lets the system pick a free port; the real one comes from listen() below.
    o.listen = {"127.0.0.1", 0};
    o.network = *Network::parse("198.51.100.0/24");
    o.token = a.token;
    o.threads = a.threads;
    auto key = RsaKey::generate(2048);
    if (!key) return 1;
    io = std::make_unique<boost::asio::io_context>(a.threads);
    node = std::make_unique<Server>(*io, o, std::move(*key));
    auto ep = node->listen();
    if (!ep) {
      std::fprintf(stderr, "testnode_load: %s\n", ep.error().c_str());
      return 1;
    }
    port = ep->port();
    // Threads start after listen(), because run() returns at once when the context has no work.
    for (int i = 0; i < a.threads; ++i) io_threads.emplace_back([&] { io->run(); });
  } else {
    auto ep = Endpoint::parse(a.server);
    if (!ep) {
      std::fprintf(stderr, "testnode_load: %s\n", ep.error().c_str());
      return 2;
    }
    host = ep->host;
    port = ep->port;
  }

  auto ca = ScriptedClient::connect(host, port);
  auto cb = ScriptedClient::connect(host, port);
  if (!ca || !cb) {
    std::fprintf(stderr, "testnode_load: cannot connect to %s:%u\n", host.c_str(), port);
    return 1;
  }
  auto ra = ca->join(a.token, "load-a", "load-a", false);
  auto rb = cb->join(a.token, "load-b", "load-b", false);
  if (!ra || !rb) {
    std::fprintf(stderr, "testnode_load: registration failed: %s\n",
                 (!ra ? ra.error() : rb.error()).c_str());
    return 1;
  }

  // `ab` is filled by tx_a and rx_b, `ba` by tx_b and rx_a.
  Direction ab, ba;
  auto start = Clock::now();
  auto send_deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
  // Two extra seconds let frames still under way in the node arrive after sending stops.
  auto recv_deadline = send_deadline + std::chrono::seconds(2);
  // Receivers start before senders. std::ref and std::cref are needed because std::thread copies
  // its arguments and a Direction cannot be copied; the objects outlive the joins below.
  std::thread rx_b(receive_frames, cb->fd(), cb->take_buffered(), std::cref(a), recv_deadline,
                   std::ref(ab));
  std::thread rx_a(receive_frames, ca->fd(), ca->take_buffered(), std::cref(a), recv_deadline,
                   std::ref(ba));
  std::thread tx_a(send_frames, ca->fd(), ca->ip(), cb->ip(), std::cref(a), send_deadline,
                   std::ref(ab));
  std::thread tx_b(send_frames, cb->fd(), cb->ip(), ca->ip(), std::cref(a), send_deadline,
                   std::ref(ba));
  tx_a.join();
  tx_b.join();
  rx_a.join();
  rx_b.join();
  // Ending at the last arrival keeps the receivers' idle wait out of the rates.
  auto end = std::max(ab.last, ba.last);
  double secs = std::chrono::duration<double>(end - start).count();
  // If nothing arrived, `last` is still the clock's epoch and the difference is not positive; this
  // keeps the divisions valid.
  if (secs <= 0) secs = 1e-9;

  // Rates count received frames, not sent ones, and MB means 10^6 bytes with the frame header
  // included.
  auto report = [&](const char* name, const Direction& d) {
    double fps = double(d.received.load()) / secs;
    std::printf("testnode_load: %s sent=%llu received=%llu frames/s=%.0f MB/s=%.1f\n", name,
                (unsigned long long)d.sent.load(), (unsigned long long)d.received.load(), fps,
                fps * double(kFrameHeader + a.size) / 1e6);
  };
  if (a.server.empty()) {
    std::printf("testnode_load: packet size %zu bytes, %.2f s, in-process node with %d threads\n",
                a.size, secs, a.threads);
  } else {
    std::printf("testnode_load: packet size %zu bytes, %.2f s, node at %s\n", a.size, secs,
                a.server.c_str());
  }
  report("a->b", ab);
  report("b->a", ba);
  double total = double(ab.received.load() + ba.received.load()) / secs;
  std::printf("testnode_load: total frames/s=%.0f MB/s=%.1f\n", total,
              total * double(kFrameHeader + a.size) / 1e6);
  std::fflush(stdout);

  ::shutdown(ca->fd(), SHUT_RDWR);
  ::shutdown(cb->fd(), SHUT_RDWR);
  if (node) {
    std::printf("testnode_load: node frame buffers allocated: %zu\n", node->pool().allocated());
    node->stop();
    // The I/O threads still run during this pause, so handlers queued by stop() can finish before
    // io->stop() makes run() return. The joins must follow, as destroying a joinable thread
    // terminates the process.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io->stop();
    for (auto& t : io_threads) t.join();
  }
  bool complete = ab.received.load() == ab.sent.load() && ba.received.load() == ba.sent.load();
  if (!complete) std::fprintf(stderr, "testnode_load: frames were lost in the node\n");
  return complete ? 0 : 1;
}
