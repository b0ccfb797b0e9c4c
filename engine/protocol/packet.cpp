/*
 * Holds the range checks for protocol numbers and the parts of the packet view kept out of line:
 * its error values, the constructor that reserves tail room, and the payload copy.
 */
#include "engine/protocol/packet.h"

#include <algorithm>

namespace wexo {

bool protocol_is_known(Protocol p) {
  auto v = static_cast<std::uint8_t>(p);
  return v >= 1 && v <= 5;
}

bool service_protocol_is_known(ServiceProtocol p) {
  auto v = static_cast<std::uint8_t>(p);
  return v >= 1 && v <= 9;
}

Error EnginePacket::too_short() {
  return Error::invalid_data("data_len too short");
}

Error EnginePacket::data_len_invalid() {
  return Error::invalid_data("data_len invalid");
}

Result<EnginePacket> EnginePacket::make_encrypt(std::span<std::uint8_t> buffer) {
  if (buffer.size() < kHeaderLen + kSendRoom) return fail(Error::invalid_data("length overflow"));
  // A 72-byte buffer gives a data_len of 12, a bare header with an empty payload.
  return EnginePacket(buffer, buffer.size() - kSendRoom);
}

Status EnginePacket::set_payload(std::span<const std::uint8_t> bytes) {
  // The subtraction cannot wrap, since data_len_ never drops below the header length.
  if (data_len_ - kHeaderLen != bytes.size()) {
    return fail(Error::invalid_data("data_len - 12 != payload.len"));
  }
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + kHeaderLen);
  return {};
}

}  // namespace wexo
