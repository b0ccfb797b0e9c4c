// The broadcast and WireGuard senders of the adapter's outbound path, generic over the
// transport so tests can drive them without sockets. A Transport offers:
//   std::optional<Key> direct_route_of(std::uint32_t virtual_ip);   // first route of metric 1
//   Status send_by_key(const EnginePacket& packet, const Key& key);
//   Status send_to_server(const EnginePacket& packet);
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/cipher/cipher.h"
#include "engine/protocol/ip_turn.h"
#include "engine/protocol/packet.h"

namespace wexo {

// One member as the broadcast sees it.
struct BroadcastMember {
  std::uint32_t virtual_ip;
  bool online;
  bool wireguard;
};

// Direct attempts per broadcast; larger networks rely on the server's copy.
inline constexpr std::size_t kBroadcastDirectMax = 9;

// Virtual addresses of the online, non-WireGuard members, in the list's order. `project` maps a
// list entry to a BroadcastMember. The caller holds the list's lock around this call only.
template <class Range, class Project>
std::vector<std::uint32_t> collect_broadcast_targets(const Range& members, Project project) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : members) {
    BroadcastMember m = project(entry);
    if (m.online && !m.wireguard) out.push_back(m.virtual_ip);
  }
  return out;
}

// Sends the (already client-encrypted) broadcast straight to up to 9 targets with a direct
// route; when one stayed unserved and the server is connected, the server gets the packet as it
// is (nobody served) or wrapped in a BroadcastExcept listing the served members.
template <class Transport>
Status broadcast_ipv4(const Cipher& server_cipher, Transport& transport, const EnginePacket& packet,
                      bool connected, const std::vector<std::uint32_t>& targets) {
  if (targets.empty()) return {};
  std::vector<std::uint32_t> served;
  served.reserve(8);
  bool server_needed = false;
  std::size_t tried = 0;
  for (std::uint32_t target : targets) {
    if (tried == kBroadcastDirectMax) {
      server_needed = true;
      break;
    }
    ++tried;
    auto route = transport.direct_route_of(target);
    if (!route) {
      server_needed = true;
      continue;
    }
    // A failed direct send is not reported: the member is left to the server's copy.
    if (transport.send_by_key(packet, *route)) {
      served.push_back(target);
    } else {
      server_needed = true;
    }
  }
  if (!server_needed || !connected) return {};
  if (served.empty()) return transport.send_to_server(packet);
  std::vector<std::uint8_t> buf;
  auto wrapped = build_broadcast_except(packet, served, buf);
  if (!wrapped) return fail(wrapped.error());
  if (auto st = server_cipher.encrypt(*wrapped); !st) return st;
  return transport.send_to_server(*wrapped);
}

// In place: marks the data packet for the server's WireGuard members, encrypts it with the
// server cipher and sends it to the server.
template <class Transport>
Status send_wireguard_via_server(Transport& transport, EnginePacket& packet,
                                 const Cipher& server_cipher) {
  mark_wireguard_ipv4(packet);
  if (auto st = server_cipher.encrypt(packet); !st) return st;
  return transport.send_to_server(packet);
}

// The same for a copy, leaving `packet` untouched for the broadcast that follows.
template <class Transport>
Status copy_wireguard_via_server(Transport& transport, const EnginePacket& packet,
                                 const Cipher& server_cipher) {
  std::array<std::uint8_t, kPacketBufLen> buf;
  auto copy = build_wireguard_copy(packet, buf);
  if (!copy) return fail(copy.error());
  if (auto st = server_cipher.encrypt(*copy); !st) return st;
  return transport.send_to_server(*copy);
}

// The names the engine core uses for the two WireGuard senders.
template <class Transport>
Status broadcast_via_server(Transport& t, EnginePacket& p, const Cipher& c) {
  return send_wireguard_via_server(t, p, c);
}
template <class Transport>
Status broadcast_via_server_copy(Transport& t, const EnginePacket& p, const Cipher& c) {
  return copy_wireguard_via_server(t, p, c);
}

}  // namespace wexo
