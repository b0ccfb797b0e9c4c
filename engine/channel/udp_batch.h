// Datagrams that the adapter's read loop sends to one path, gathered while the adapter still has
// packets of the same read (the segments of one offloaded packet) and sent together, so that a
// burst costs one system call and one trip through the network stack instead of one per packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/types.h"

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

 private:
  std::optional<std::uint64_t> index_;
  SocketAddr to_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> lengths_;
  std::vector<std::span<const std::uint8_t>> parts_;
};

}  // namespace wexo
