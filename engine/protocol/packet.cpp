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

Result<EnginePacket> EnginePacket::make(std::span<std::uint8_t> buffer) {
  if (buffer.size() < kHeaderLen) return fail(Error::invalid_data("data_len too short"));
  return EnginePacket(buffer, buffer.size());
}

Result<EnginePacket> EnginePacket::make_encrypt(std::span<std::uint8_t> buffer) {
  if (buffer.size() < kHeaderLen + kSendRoom) return fail(Error::invalid_data("length overflow"));
  return EnginePacket(buffer, buffer.size() - kSendRoom);
}

Status EnginePacket::set_data_len(std::size_t len) {
  if (len < kHeaderLen || len > buf_.size()) return fail(Error::invalid_data("data_len invalid"));
  data_len_ = len;
  return {};
}

Status EnginePacket::set_payload(std::span<const std::uint8_t> bytes) {
  if (data_len_ - kHeaderLen != bytes.size()) {
    return fail(Error::invalid_data("data_len - 12 != payload.len"));
  }
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + kHeaderLen);
  return {};
}

void EnginePacket::write_header(HeaderStart start, std::uint32_t src, std::uint32_t dst) {
  buf_[0] = start.b0;
  buf_[1] = start.protocol;
  buf_[2] = start.sub_type;
  buf_[3] = start.ttl;
  set_source(src);
  set_destination(dst);
}

}  // namespace wexo
