// Datagrams that the adapter's read loop sends to one path, gathered while the adapter still has
// packets of the same read (the segments of one offloaded packet) and sent together, so that a
// burst costs one system call and one trip through the network stack instead of one per packet;
// and the same for frames to one TCP connection (FrameBatch), which then cost one lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/channel/route.h"
#include "engine/channel/sender.h"
#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

class ChannelContext;

class UdpBatch {
 public:
  static constexpr std::size_t kMaxDatagrams = 64;
  static constexpr std::size_t kMaxBytes = 65000;

  // Keeps a copy of the datagram for UDP socket `index` (main sockets first, then sub sockets);
  // sends what is kept first when it goes elsewhere or the batch is full.
  void add(ChannelContext& ctx, std::uint64_t index, const SocketAddr& to,
           std::span<const std::uint8_t> datagram);
  // Sends what is kept. Failures are logged by the context.
  void flush(ChannelContext& ctx);
  // While on, add keeps the datagram itself instead of a copy: the caller leaves its bytes as
  // they are until the next flush (the adapter loop, whose sealed packets stay in their batch's
  // slots until it flushes).
  void keep_in_place(bool on) { in_place_ = on; }

 private:
  // One kept datagram: in place when `at` is set, else `len` bytes at `offset` of bytes_.
  struct Kept {
    const std::uint8_t* at;
    std::size_t offset;
    std::size_t len;
  };
  std::optional<std::uint64_t> index_;
  SocketAddr to_;
  bool in_place_ = false;
  std::size_t kept_bytes_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::vector<Kept> kept_;
  std::vector<std::span<const std::uint8_t>> parts_;
};

// Packets that the adapter's read loop sends over one TCP connection (in relay mode, the
// server's), gathered the same way: the connection is looked up once per batch and the frames
// are appended to its queue under one lock, the traffic counted once per run of one
// destination. It also remembers, for the batch, the route of the last destination and the key
// of the server's connection, so a batch of one flow looks each up once.
class FrameBatch {
 public:
  static constexpr std::size_t kMaxBytes = 128 * 1024;

  // Keeps a frame of `packet` for the connection `key`; sends what is kept first when it goes
  // elsewhere or the batch is full. Fails (not found) when no such connection is open, as one
  // send does, and keeps nothing then. `fallback`, when given, is the server that takes what the
  // connection cannot (a peer's connection that stays full), as a single send falls back to it.
  Status add(ChannelContext& ctx, const RouteKey& key, std::span<const std::uint8_t> packet,
             std::optional<SocketAddr> fallback = std::nullopt);
  // Appends what is kept to the connection's queue, waiting for room as the adapter path does;
  // when the room does not come, the queue takes the frames that fit, the fallback the rest, and
  // only what neither takes is dropped and logged. Forgets the remembered route and server key.
  void flush(ChannelContext& ctx);

  // The route of `ip` for this batch (looked up once per destination run), nullopt for none.
  std::optional<Route> route_of(ChannelContext& ctx, std::uint32_t ip);
  // The key of the server's connection for this batch.
  std::optional<RouteKey> server_key(ChannelContext& ctx);

 private:
  void send_kept(ChannelContext& ctx);

  // The packets of the kept frames from byte `at` on, one by one: into the connection's queue
  // without waiting, then to the fallback; returns how many neither took.
  std::size_t send_rest(ChannelContext& ctx, std::size_t at);

  std::optional<RouteKey> key_;
  std::optional<SocketAddr> fallback_;
  PacketSender sender_;
  std::vector<std::uint8_t> frames_;
  std::size_t count_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> traffic_;  // (destination, bytes) runs
  std::optional<std::uint32_t> route_ip_;
  std::optional<Route> route_;
  bool server_key_known_ = false;
  std::optional<RouteKey> server_key_;
};

}  // namespace wexo
