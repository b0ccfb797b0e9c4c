/*
 * Prepares packets for the server to relay: one function re-marks a data packet in place, one
 * copies it under a new header, and one wraps it behind a list of addresses. The two builders
 * leave their input unchanged and return a view into the caller's storage, which must outlive that
 * view. Nothing is encrypted here; that step comes after.
 */
#include "engine/protocol/ip_turn.h"

#include <algorithm>

namespace wexo {

void mark_wireguard_ipv4(EnginePacket& packet) {
  packet.set_sub_type(static_cast<std::uint8_t>(IpTurnProtocol::WireGuardIpv4));
  packet.set_server(true);
}

Result<EnginePacket> build_wireguard_copy(const EnginePacket& packet, std::span<std::uint8_t> out) {
  const std::size_t len = packet.data_len();
  if (len < kHeaderLen) return fail(Error::invalid_data("data_len too short"));
  if (len > kPacketBufLen || len > out.size()) return fail(Error::invalid_data("length overflow"));
  // The new view spans all of `out`, so its length is then cut to len. The checks above already
  // guarantee that this succeeds, which is why its result is dropped.
  auto copy = EnginePacket::make(out);
  if (!copy) return fail(copy.error());
  (void)copy->set_data_len(len);
  copy->write_header(header_start::kWireGuardIpv4, packet.source(), packet.destination());
  auto body = packet.payload();
  std::copy(body.begin(), body.end(), out.begin() + kHeaderLen);
  return *copy;
}

Result<EnginePacket> build_broadcast_except(const EnginePacket& inner,
                                            std::span<const std::uint32_t> served,
                                            std::vector<std::uint8_t>& out) {
  const std::size_t count = served.size();
  // An inner packet of 100 bytes with 2 served members needs 100 + 8 + 12 + 1 + 60 = 181 bytes.
  // make_encrypt sets the last 60 aside, leaving a payload of 109: 1 count byte, 8 address bytes
  // and the 100 inner bytes.
  out.assign(inner.data_len() + 4 * count + kHeaderLen + 1 + kSendRoom, 0);
  auto packet = EnginePacket::make_encrypt(out);
  if (!packet) return fail(packet.error());
  auto body = packet->payload();
  // The count has to fit in the single byte written at body[0].
  if (count > 255 || body.size() < 1 + 4 * count) {
    return fail(Error::invalid_data("addr invalid data"));
  }
  if (body.size() - 1 - 4 * count != inner.data_len()) {
    return fail(Error::invalid_data("data invalid data"));
  }
  packet->write_header(header_start::kBroadcastExcept, inner.source(), inner.destination());
  body[0] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t ip = served[i];
    body[1 + 4 * i] = static_cast<std::uint8_t>(ip >> 24);
    body[2 + 4 * i] = static_cast<std::uint8_t>(ip >> 16);
    body[3 + 4 * i] = static_cast<std::uint8_t>(ip >> 8);
    body[4 + 4 * i] = static_cast<std::uint8_t>(ip);
  }
  auto whole = inner.buffer();
  std::copy(whole.begin(), whole.end(), body.begin() + 1 + 4 * count);
  return *packet;
}

}  // namespace wexo
