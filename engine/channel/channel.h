// Channel start: the receive threads of the transport ("mainUdp", "subUdp", "tcpChannel"), each
// with its stop listener, and the queues through which other engine parts ask for connections
// and hand over sub sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/channel/context.h"
#include "engine/channel/sender.h"
#include "engine/channel/socket.h"
#include "engine/util/stop_manager.h"

namespace wexo {

// The receive entry each channel thread runs: the packet (read into the thread's buffer, may be
// changed in place), the thread's 65,536-byte working buffer, the path it came on. After the
// packets of one read (a chunk of a TCP stream, a datagram) the thread calls batch_end, so that
// what the packets left to write (the adapter's coalesced writes) goes out once per read.
struct RecvFn {
  using PacketFn = std::function<void(std::span<std::uint8_t> packet, std::span<std::uint8_t> work,
                                      const RouteKey& key, ChannelContext& ctx)>;
  RecvFn() = default;
  template <typename F>
  requires std::is_invocable_v < F&, std::span<std::uint8_t>, std::span<std::uint8_t>,
  const RouteKey&, ChannelContext& > RecvFn(F f) : packet(std::move(f)) {}
  RecvFn(PacketFn p, std::function<void()> end) : packet(std::move(p)), batch_end(std::move(end)) {}

  void operator()(std::span<std::uint8_t> p, std::span<std::uint8_t> work, const RouteKey& key,
                  ChannelContext& ctx) {
    packet(p, work, key, ctx);
  }
  void end_batch() {
    if (batch_end) batch_end();
  }

  PacketFn packet;
  std::function<void()> batch_end;
  // Optional: the whole frames of one read of a stream, all from one connection, handed over
  // together in their order (so that the receive side can decrypt them side by side). Without
  // it every frame goes to `packet`.
  using FramesFn =
      std::function<void(std::span<const std::span<std::uint8_t>> frames,
                         std::span<std::uint8_t> work, const RouteKey& key, ChannelContext& ctx)>;
  FramesFn frames;
  // Optional, beside `frames`: the same hand-over in two steps. The call starts the work on the
  // frames (their decryption, on the cipher pool) and returns the step that finishes it (every
  // frame handled in its order). A reader with a second buffer reads the next batch meanwhile and
  // runs the returned step before it reads into these frames' buffer again; the frames and
  // `work` stay untouched until then, and the steps run in the order they were returned. The UDP
  // readers and the TCP streams' readers use it. Reads of fewer frames go to `frames` at once: a
  // handful gains nothing from the pool, and a quiet socket needs no second buffer.
  static constexpr std::size_t kLaterMin = 8;
  using FramesLaterFn = std::function<std::function<void()>(
      std::span<const std::span<std::uint8_t>> frames, std::span<std::uint8_t> work,
      const RouteKey& key, ChannelContext& ctx)>;
  FramesLaterFn frames_later;
};

// Absent list: go to cone mode (drop every sub socket); present: the complete new set.
using SubSocketChange = std::optional<std::vector<UdpSocket>>;

class SubLoopWaker;

// Sending end of the sub-socket hand-over (capacity 64).
class SubSocketSender {
 public:
  static constexpr std::size_t kCapacity = 64;
  struct Queue {
    std::mutex mu;  // guards items and alive
    std::deque<SubSocketChange> items;
    bool alive = true;
  };
  SubSocketSender() = default;
  SubSocketSender(std::shared_ptr<Queue> q, std::shared_ptr<SubLoopWaker> w)
      : q_(std::move(q)), waker_(std::move(w)) {}
  // Would block when full, write zero when the loop is gone; the sockets of a refused message
  // are closed.
  Status send(SubSocketChange change) const;

 private:
  std::shared_ptr<Queue> q_;
  std::shared_ptr<SubLoopWaker> waker_;
};

class SubLoopWaker {
 public:
  static constexpr std::uint64_t kStop = 1;
  static constexpr std::uint64_t kChange = 4;
  void stop() {
    flags.store(kStop);
    wake();
  }
  void change_pending() {
    flags.fetch_or(kChange);
    wake();
  }
  bool is_stopped() const { return flags.load() & kStop; }
  // The loop installs how it is woken once it runs.
  void set_on_wake(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_wake_ = std::move(fn);
  }
  std::atomic<std::uint64_t> flags{0};

 private:
  void wake() {
    std::lock_guard lock(mu_);
    if (on_wake_) on_wake_();
  }
  std::mutex mu_;  // guards on_wake_
  std::function<void()> on_wake_;
};

struct ChannelHandles {
  SubSocketSender sub_sockets;
  std::shared_ptr<SubLoopWaker> sub_loop_waker;
  ConnectRequestSender tcp_connect;
  ConnectRequestSender ws_connect;
};

Result<ChannelHandles> start_channel(std::unique_ptr<TcpListener> listener,
                                     ChannelContextPtr context,
                                     std::shared_ptr<StopManager> stop_manager, RecvFn handler);

inline constexpr std::size_t kSymmetricSubSockets = 84;

// Accept errors after which the listener goes on accepting (after a short pause).
bool accept_error_transient(const boost::system::error_code& ec);

// Cone: tell the sub loop, then close every sub socket. Symmetric: bind 84 sub sockets, hand
// their second handles to the sub loop, keep them for sending. Repeating the mode changes nothing.
Status switch_nat_mode(ChannelContext& ctx, bool is_cone, const SubSocketSender& sender);

// Bounds on the connections others open to the engine's TCP listener: how many may be open at
// once (the engine's own connections never count) and how long one may stay without sending a
// valid frame.
inline constexpr int kMaxAcceptedConnections = 64;
inline constexpr std::chrono::milliseconds kFirstFrameLimit{10000};

namespace detail {
// Tests shorten the first-frame limit; channels started afterwards use the new value.
void set_first_frame_limit(std::chrono::milliseconds limit);

// Thread bodies, started by start_channel.
Status start_main_udp(ChannelContextPtr ctx, std::shared_ptr<StopManager> sm, RecvFn handler);
Result<std::pair<SubSocketSender, std::shared_ptr<SubLoopWaker>>> start_sub_udp(
    ChannelContextPtr ctx, std::shared_ptr<StopManager> sm, RecvFn handler);
Result<ConnectRequestSender> start_tcp_channel(std::unique_ptr<TcpListener> listener,
                                               ChannelContextPtr ctx,
                                               std::shared_ptr<StopManager> sm, RecvFn handler);
}  // namespace detail

}  // namespace wexo
