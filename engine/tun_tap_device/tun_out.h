// The outbound path: one IPv4 packet read from the adapter becomes an engine packet (header
// written in the 12 free bytes in front of it, compressed when that pays, encrypted) and goes
// to the server, a peer or every member, or is answered or dropped locally.
#pragma once

#include <cstdint>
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

// `buffer` holds the IPv4 packet at offset 12 (bytes 0..11 zero) up to `end`; `work` is the
// compression buffer. Dropped packets are a success.
Status tun_packet_out(const TunOutInputs& in, std::span<std::uint8_t> buffer, std::size_t end,
                      std::span<std::uint8_t> work);

}  // namespace wexo
