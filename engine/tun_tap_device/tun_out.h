// The outbound path: one IPv4 packet read from the adapter becomes an engine packet (header
// written in the 12 free bytes in front of it, compressed when that pays, encrypted) and goes
// to the server, a peer or every member, or is answered or dropped locally.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/channel/context.h"
#include "engine/cipher/cipher.h"
#include "engine/core/config.h"
#include "engine/core/device.h"
#include "engine/protocol/compress.h"
#include "engine/tun_tap_device/device.h"

namespace wexo {

struct TunOutInputs {
  ChannelContext& context;
  TunDevice& device;
  const CurrentDeviceInfo& current;
  const std::vector<InIp>& in_ips;
  const Cipher& client_cipher;
  const Cipher& server_cipher;
  PeerDeviceList& device_list;
  Compressor compressor;
  bool allow_wire_guard;
  // Where packets to UDP paths wait until the read loop has no more packets at hand.
  UdpBatch* batch = nullptr;
  // The read loop's memory of flows that do not compress; without it every packet is tried.
  CompressFlows* compress_flows = nullptr;
  // Where packets to TCP connections wait likewise; with it the route and the server's key are
  // looked up once per batch.
  FrameBatch* frames = nullptr;
};

// A data packet ready for encryption: its view lies in `buffer` or, compressed, in `work`.
struct PreparedPacket {
  EnginePacket packet;
  std::uint32_t dst;
  bool broadcast;
};

// The steps of tun_packet_out, for a read loop that encrypts elsewhere. tun_packet_prepare does
// everything before the client cipher (and handles the packets that take no client cipher:
// answers, the gateway, WireGuard members, drops), returning nothing for those;
// tun_packet_finish sends a packet that was prepared and then encrypted.
Result<std::optional<PreparedPacket>> tun_packet_prepare(const TunOutInputs& in,
                                                         std::span<std::uint8_t> buffer,
                                                         std::size_t end,
                                                         std::span<std::uint8_t> work);
Status tun_packet_finish(const TunOutInputs& in, const EnginePacket& sealed, std::uint32_t dst,
                         bool broadcast);

// `buffer` holds the IPv4 packet at offset 12 (bytes 0..11 zero) up to `end`; `work` is the
// compression buffer. Dropped packets are a success.
Status tun_packet_out(const TunOutInputs& in, std::span<std::uint8_t> buffer, std::size_t end,
                      std::span<std::uint8_t> work);

}  // namespace wexo
