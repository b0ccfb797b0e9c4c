/*
 * Works in place on one buffer: the IPv4 addresses are copied into the 12-byte header, then
 * routing rewrites the header's destination while the IP header keeps the original. The prepare
 * step decides all that depends on the destination and itself finishes packets that need no client
 * cipher. Its dst and broadcast results must reach the finish step unchanged, because that step
 * picks between fan-out and a single send from them alone. Both steps lock the device list
 * separately, so a member's state can change in between.
 */
#include "engine/tun_tap_device/tun_out.h"

#include "engine/packet/checksum.h"
#include "engine/protocol/packet.h"
#include "engine/tun_tap_device/broadcast.h"

namespace wexo {
namespace {

constexpr std::size_t kIpv4Offset = kHeaderLen;

// Indexing is unchecked here and in the two writers below, so callers must first make sure that
// the field lies within the span.
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) |
         (std::uint32_t(p[at + 2]) << 8) | p[at + 3];
}
void put_be32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) {
  p[at] = v >> 24;
  p[at + 1] = (v >> 16) & 0xFF;
  p[at + 2] = (v >> 8) & 0xFF;
  p[at + 3] = v & 0xFF;
}
void put_be16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = v >> 8;
  p[at + 1] = v & 0xFF;
}

// The multicast range is the one whose top four bits are 1110: 0xE00000FB >> 28 gives 0xE.
bool is_multicast(std::uint32_t ip) {
  return (ip >> 28) == 0xE;
}

// The broadcast senders' view of the channel context.
struct ContextTransport {
  ChannelContext& ctx;
  const SocketAddr& server;
  std::optional<RouteKey> direct_route_of(std::uint32_t ip) {
    auto r = ctx.route_table().first_direct_route(ip);
    if (!r) return std::nullopt;
    return r->key();
  }
  Status send_by_key(const EnginePacket& p, const RouteKey& key) {
    return ctx.send_by_key(p.buffer(), key);
  }
  Status send_to_server(const EnginePacket& p) { return ctx.send_to_server(p.buffer(), server); }
};

// The packet to our own address: an echo request is answered straight back into the adapter.
Status answer_own_echo(TunDevice& device, std::span<std::uint8_t> ip, std::size_t ihl) {
  // Protocol 1 is ICMP; other packets to our own address are dropped as a success.
  if (ip[9] != 1) return {};
  if (ip.size() < ihl + 8) return fail(Error::invalid_data("icmp too short"));
  auto icmp = ip.subspan(ihl);
  // Type 8 is an echo request and type 0 its reply. Identifier, sequence number and payload stay
  // untouched, so the sender can match the answer.
  if (icmp[0] != 8) return {};
  icmp[0] = 0;
  // The checksum covers its own field, which must be zero while the sum is taken.
  put_be16(icmp, 2, 0);
  put_be16(icmp, 2, internet_checksum(icmp));
  std::uint32_t src = be32(ip, 12), dst = be32(ip, 16);
  put_be32(ip, 12, dst);
  put_be32(ip, 16, src);
  put_be16(ip, 10, 0);
  // The IP checksum covers the header alone, options included, hence ihl bytes and not the whole
  // packet.
  put_be16(ip, 10, internet_checksum(ip.first(ihl)));
  return device.write(ip);
}

void write_data_header(std::span<std::uint8_t> buf, std::uint32_t src, std::uint32_t dst) {
  // Keeps the upper four bits of the first byte. The two addresses fill bytes 4 to 11 and so end
  // just before the IPv4 packet.
  buf[0] = (buf[0] & 0xF0) | 2;
  buf[1] = static_cast<std::uint8_t>(Protocol::IpTurn);
  buf[2] = static_cast<std::uint8_t>(IpTurnProtocol::Ipv4);
  buf[3] = 0x66;
  put_be32(buf, 4, src);
  put_be32(buf, 8, dst);
}

}  // namespace

Result<std::optional<PreparedPacket>> tun_packet_prepare(const TunOutInputs& in,
                                                         std::span<std::uint8_t> buffer,
                                                         std::size_t end,
                                                         std::span<std::uint8_t> work) {
  using Prepared = std::optional<PreparedPacket>;
  // `end` is an offset into the buffer and counts the header too. An `end` of exactly 12 passes
  // here and is dropped below as an empty packet.
  if (end < kIpv4Offset || end > buffer.size())
    return fail(Error::invalid_data("data_len invalid"));
  auto ip = buffer.subspan(kIpv4Offset, end - kIpv4Offset);
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return Prepared{};
  // The field counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20. Less than 20 is refused,
  // which keeps the fixed offsets below inside the header.
  const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  if (ip.size() < ihl || ihl < 20) return Prepared{};
  const std::uint32_t src = be32(ip, 12);
  std::uint32_t dst = be32(ip, 16);
  if (src == dst) {
    if (auto s = answer_own_echo(in.device, ip, ihl); !s) return fail(s.error());
    return Prepared{};
  }

  write_data_header(buffer, src, dst);
  auto packet = EnginePacket::make(buffer.first(end));
  if (!packet) return fail(packet.error());
  const auto& cur = in.current;
  ContextTransport transport{in.context, cur.connect_server};

  // Only ICMP is passed on for the gateway address. It is sealed with the server's cipher, and
  // nothing is returned, so the client cipher is not applied on top.
  if (dst == cur.virtual_gateway.to_uint()) {
    if (ip[9] != 1) return Prepared{};
    buffer[0] = (buffer[0] & 0xF0) | 0x42;
    // The view spans the whole buffer and set_data_len marks where the data ends, so the bytes
    // behind the data stay within the packet's reach.
    auto to_server = EnginePacket::make(buffer);
    if (!to_server) return fail(to_server.error());
    if (auto s = to_server->set_data_len(end); !s) return fail(s.error());
    if (auto s = encrypt_ipv4(in.server_cipher, *to_server); !s) return fail(s.error());
    if (auto s = in.context.send_to_server(to_server->buffer(), cur.connect_server); !s)
      return fail(s.error());
    return Prepared{};
  }

  const std::uint32_t mask = cur.virtual_netmask.to_uint();
  const std::uint32_t broadcast_ip = cur.broadcast_ip.to_uint();
  // A unicast destination outside the virtual network needs a route. The first match wins, not the
  // longest mask, so the order of in_ips matters. For example 0x0A010203 & 0xFFFFFF00 is
  // 0x0A010200, which must equal r.dest; a dest with host bits set would not match.
  if (!is_multicast(dst) && dst != 0xFFFFFFFFu && dst != broadcast_ip &&
      (dst & mask) != cur.virtual_network.to_uint()) {
    const InIp* route = nullptr;
    for (const auto& r : in.in_ips) {
      if ((dst & r.mask) == r.dest) {
        route = &r;
        break;
      }
    }
    if (!route) return Prepared{};
    const std::uint32_t next_hop = route->gateway.to_uint();
    // A next hop equal to the sender would bring the packet straight back here, so it is dropped.
    if (next_hop == src) return Prepared{};
    dst = next_hop;
    // Only the engine header names the next hop; the IP header still tells that member the real
    // destination.
    put_be32(buffer, 8, dst);
  }
  // Multicast goes to every member as a broadcast, while the IP header keeps the group address.
  if (is_multicast(dst)) {
    dst = 0xFFFFFFFFu;
    put_be32(buffer, 8, dst);
  }
  const bool broadcast = dst == 0xFFFFFFFFu || dst == broadcast_ip;

  // A fresh view: the header bytes were rewritten above.
  auto out = EnginePacket::make(buffer);
  if (!out) return fail(out.error());
  if (auto s = out->set_data_len(end); !s) return fail(s.error());

  if (in.allow_wire_guard) {
    bool wireguard_peer = false;
    bool offline = false;
    {
      // The lock covers the lookup only and is released before anything is sent.
      std::lock_guard lock(in.device_list.mu);
      if (broadcast) {
        for (const auto& [addr, d] : in.device_list.devices) {
          if (d.status == 0 && d.wireguard) {
            wireguard_peer = true;
            break;
          }
        }
      } else if (auto it = in.device_list.devices.find(dst); it != in.device_list.devices.end()) {
        // A destination missing from the list counts as neither offline nor WireGuard and is sent
        // the ordinary way.
        offline = it->second.status != 0;
        wireguard_peer = !offline && it->second.wireguard;
      }
    }
    if (offline) return Prepared{};
    // After the broadcast copy control goes on, as the other members still need the packet under
    // the client cipher, so *out must still be plain here. The unicast branch returns at once.
    if (broadcast && wireguard_peer) {
      if (auto s = broadcast_via_server_copy(transport, *out, in.server_cipher); !s)
        return fail(s.error());
    } else if (wireguard_peer) {
      if (auto s = broadcast_via_server(transport, *out, in.server_cipher); !s)
        return fail(s.error());
      return Prepared{};
    }
  }

  if (in.compressor == Compressor::Lz4) {
    auto c = in.compress_flows ? compress_data_packet(in.compressor, *out, work, *in.compress_flows)
                               : compress_data_packet(in.compressor, *out, work);
    if (!c) return fail(c.error());
    // An empty result means the packet was not compressed, and the plain one below is used. A
    // compressed packet gets the destination as routing left it, not the one from the IP header.
    if (*c) {
      (*c)->set_destination(dst);
      return Prepared(PreparedPacket{**c, dst, broadcast});
    }
  }
  return Prepared(PreparedPacket{*out, dst, broadcast});
}

// `sealed` must already carry the client cipher, and `dst` is the next hop, not necessarily the IP
// destination.
Status tun_packet_finish(const TunOutInputs& in, const EnginePacket& sealed, std::uint32_t dst,
                         bool broadcast) {
  const auto& cur = in.current;
  ContextTransport transport{in.context, cur.connect_server};
  const EnginePacket* send = &sealed;
  if (broadcast) {
    std::vector<std::uint32_t> targets;
    {
      // The targets are copied out under the lock, so sending does not hold up other users of the
      // device list.
      std::lock_guard lock(in.device_list.mu);
      targets = collect_broadcast_targets(in.device_list.devices, [](const auto& entry) {
        return BroadcastMember{entry.first, entry.second.status == 0, entry.second.wireguard};
      });
    }
    return broadcast_ipv4(in.server_cipher, transport, *send,
                          cur.status == ConnectStatus::Connected, targets);
  }
  return in.context.send_ipv4_by_id(send->buffer(), dst, cur.connect_server,
                                    cur.status == ConnectStatus::Connected, in.batch, in.frames);
}

Status tun_packet_out(const TunOutInputs& in, std::span<std::uint8_t> buffer, std::size_t end,
                      std::span<std::uint8_t> work) {
  auto prepared = tun_packet_prepare(in, buffer, end, work);
  if (!prepared) return fail(prepared.error());
  if (!*prepared) return {};
  // A reference into `prepared`, so encryption changes the packet in place and the finish step
  // sees the sealed bytes.
  EnginePacket& packet = (*prepared)->packet;
  if (auto s = encrypt_ipv4(in.client_cipher, packet); !s) return s;
  return tun_packet_finish(in, packet, (*prepared)->dst, (*prepared)->broadcast);
}

}  // namespace wexo
