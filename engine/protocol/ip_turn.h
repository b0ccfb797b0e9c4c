// IP-relay packets (protocol 4) that a client hands to the engine server.
//
// WireGuardIpv4 (sub-type 5): the data packet itself, header 42 04 05 66, server-cipher encrypted.
// BroadcastExcept (sub-type 201), header 42 04 C9 FF with the inner packet's addresses:
//   byte 0             count of served members (at most 255)
//   bytes 1..4*count   their virtual IPv4 addresses (network order)
//   the rest           the whole inner engine packet (its header and encrypted payload)
// The server delivers the inner packet unchanged to every member not listed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/protocol/packet.h"
#include "engine/util/error.h"

namespace wexo {

// In place: sub-type 5 and the server flag; the rest of the header stays (02 04 04 66 becomes
// 42 04 05 66).
void mark_wireguard_ipv4(EnginePacket& packet);

// A copy of `packet` in `out` (normally a 65,536-byte array): header 42 04 05 66 with the same
// addresses, same body. Fails "data_len too short" below 12 or "length overflow" above 65,536
// bytes or beyond `out`.
Result<EnginePacket> build_wireguard_copy(const EnginePacket& packet, std::span<std::uint8_t> out);

// A BroadcastExcept around `inner` listing `served`, in `out` (resized to data_len + 4 * count +
// 73 so that 60 bytes of room stay for the server cipher). Fails "addr invalid data",
// "data invalid data" or "length overflow".
Result<EnginePacket> build_broadcast_except(const EnginePacket& inner,
                                            std::span<const std::uint32_t> served,
                                            std::vector<std::uint8_t>& out);

}  // namespace wexo
