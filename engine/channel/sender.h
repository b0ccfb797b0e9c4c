// Sending ends of the TCP channel's queues: the PacketSender of one connection (packets to
// write) and the connect-request queue (connections to open). try_send never waits: a full
// queue refuses with "通道已满，发生丢包" (would block), a closed one with "通道关闭，发生丢包"
// (connection refused), and the item is lost. send_wait is the adapter path's back-pressure: it
// waits, bounded, for the writer to make room instead of losing the packet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/types.h"
#include "engine/util/error.h"
#include "engine/util/log.h"

namespace wexo {

using Bytes = std::vector<std::uint8_t>;

// Bytes of whole frames a connection's queue holds before it refuses (or makes the adapter wait).
// About two milliseconds of a gigabit link: enough to fill one large write, small enough that a
// loaded tunnel keeps its latency.
inline constexpr std::size_t kPacketQueueBytes = 256 * 1024;
// Room beyond that bound kept for control packets (handshake, registration, heartbeats, status):
// a queue that bulk data has filled still takes them, so a loaded tunnel is not taken for a dead
// one. Hundreds of control packets, far more than the engine sends between two writes.
inline constexpr std::size_t kControlReserveBytes = 64 * 1024;
inline constexpr std::size_t kConnectQueueCapacity = 16;

// What a queued packet is, for the count of what a full queue refuses: tunnelled data, a relayed
// punch (both bounded as data), or one of the control packets that a loaded tunnel must still
// carry (the rest; `Other` is a control packet of an unknown sub-type).
enum class QueuedKind : std::uint8_t {
  Data,
  PeerTurn,
  Ping,
  Pong,
  Punch,
  Address,
  Service,
  Error,
  Other
};
inline constexpr std::size_t kQueuedKinds = 9;
QueuedKind queued_kind(std::span<const std::uint8_t> packet);
// The kind's name in the queue's log lines: data, peer-turn, ping, pong, punch, addr, service,
// error, other.
const char* queued_kind_name(QueuedKind kind);

// A connection's send queue: frames (header and packet) appended by any thread into one
// contiguous buffer, which the connection's writer takes whole and writes with one system call.
// Appending copies the packet once and allocates nothing once the two buffers have grown; the
// writer is woken only when it sleeps on an empty queue. Data frames stop at the queue's bound;
// control frames may use the reserve above it. What a full queue refuses is counted by kind and
// logged as "通道已满，丢弃KIND包 累计=N" (N: this queue's count of that kind so far), and a
// producer that had to wait for room as "通道已满，等待发送 累计=N次"; each at most once a second
// per queue and kind, the first of every second at once.
class FrameQueue {
 public:
  enum class Push { Ok, Full, Closed };
  explicit FrameQueue(std::size_t limit_bytes = kPacketQueueBytes,
                      std::size_t reserve_bytes = kControlReserveBytes)
      : limit_(limit_bytes), reserve_(reserve_bytes) {}

  // Appends one frame without waiting. A packet longer than 0xFFFFFF is taken as the end of the
  // queue: the frames before it are still written, then the writer fails with
  // "超过了tcp的最大长度传输".
  Push push(std::span<const std::uint8_t> packet);
  // As push, but waits up to `max_wait` while the queue is full.
  Push push_wait(std::span<const std::uint8_t> packet, std::chrono::microseconds max_wait);
  // Appends data frames built by the caller (header and packet back to back, every packet short
  // enough for its header; they stop at the bound, as data frames do) under one lock, all or
  // none, waiting up to `max_wait` while the queue
  // has no room for all of them; an empty queue takes any batch, by swapping buffers instead of
  // copying. On Ok `frames` is left empty (with some buffer to reuse); otherwise unchanged.
  Push push_frames_wait(std::vector<std::uint8_t>& frames, std::chrono::microseconds max_wait);

  // Writer side. Moves every queued byte into `out` (whose old content is dropped) and returns
  // true; with nothing queued returns false and the next push calls the waker. `oversize` tells
  // that a too-long packet followed the taken frames.
  bool take(std::vector<std::uint8_t>& out, bool& oversize);
  // How the writer is woken from its empty-queue sleep; called outside the lock.
  void set_waker(std::function<void()> waker);
  void close();
  // Closes the queue and tells the writer to end the whole connection, both directions, instead
  // of only its sending side: for a connection given up while its peer does not answer.
  void abandon();
  bool is_open() const;
  bool abandoned() const;

  // Packets of `kind` refused because the queue was full, and pushes that waited for room.
  std::uint64_t dropped(QueuedKind kind) const;
  std::uint64_t waited() const;

 private:
  Push push_locked(std::span<const std::uint8_t> packet, bool& wake);
  void wake_writer();
  void note_dropped(QueuedKind kind, std::uint64_t count = 1);
  void note_dropped_frames(std::span<const std::uint8_t> frames);
  void note_waited();

  const std::size_t limit_;
  const std::size_t reserve_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable room_;
  std::vector<std::uint8_t> pending_;
  bool writer_idle_ = false;
  bool oversize_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  std::size_t waiting_ = 0;  // producers blocked in push_wait
  std::function<void()> waker_;
  // Counted and logged outside the lock.
  std::array<std::atomic<std::uint64_t>, kQueuedKinds> dropped_{};
  std::atomic<std::uint64_t> waited_{0};
  std::array<log::RateLimit, kQueuedKinds> drop_log_;
  log::RateLimit wait_log_;
};

// Whether an engine packet is control traffic (service, error and control packets: handshake,
// registration, pings and pongs, status reports) rather than tunnelled data.
bool is_control_packet(std::span<const std::uint8_t> packet);

class PacketSender {
 public:
  PacketSender() = default;
  // `io` keeps the runtime (and with it the writer's executor) alive while any sender exists.
  PacketSender(std::shared_ptr<boost::asio::io_context> io, std::shared_ptr<FrameQueue> queue);

  Status try_send(std::span<const std::uint8_t> bytes) const;
  Status send_wait(std::span<const std::uint8_t> bytes, std::chrono::microseconds max_wait) const;
  // Frames already built (see FrameQueue::push_frames_wait), as one append.
  Status send_frames_wait(std::vector<std::uint8_t>& frames,
                          std::chrono::microseconds max_wait) const;
  bool valid() const { return static_cast<bool>(token_); }
  // Which connection this is: copies of one sender share it, another connection never does,
  // even under the same key (a reused descriptor number). Holding it keeps nothing open.
  std::weak_ptr<const void> identity() const { return token_; }
  // Ends the connection (see FrameQueue::abandon).
  void abandon() const;

 private:
  // Closes the queue when the last copy of the sending end goes away.
  struct Token {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<FrameQueue> queue;
    ~Token();
  };
  std::shared_ptr<Token> token_;
};

struct ConnectRequest {
  Bytes first_packet;
  // Absent: the TCP listener's port; 0: any port.
  std::optional<std::uint16_t> local_port;
  SocketAddr destination;
  // Set for the engine core's server connections: packets flagged as from the server are only
  // believed on such a connection.
  bool to_server = false;
  // Told why the connection could not be opened (the engine core reports it to its owner).
  std::function<void(const std::string&)> on_failure;
};

using ConnectChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectRequest)>;

// Sending end of the TCP connect queue, and of the (always closed) websocket queue.
class ConnectRequestSender {
 public:
  ConnectRequestSender() = default;
  ConnectRequestSender(std::shared_ptr<boost::asio::io_context> io,
                       std::shared_ptr<ConnectChannel> chan)
      : io_(std::move(io)), chan_(std::move(chan)) {}

  void connect_tcp_server(Bytes first_packet, const SocketAddr& server,
                          std::function<void(const std::string&)> on_failure = {}) const;
  void connect_tcp_punch(Bytes first_packet, const SocketAddr& peer) const;
  // No websocket channel exists in this build: every request is refused and logged.
  void connect_ws(Bytes first_packet, const std::string& server_addr) const;

 private:
  void push(ConnectRequest req) const;
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<ConnectChannel> chan_;
};

}  // namespace wexo
