/*
 * Checks and reads the bodies of control packets and error notices, and writes the ping and
 * address bodies. The parser checks the length once and returns a view of the caller's bytes, so
 * the field readers index without checks of their own. Multi-byte fields go high byte first in
 * both directions.
 */
#include "engine/protocol/control_packet.h"

#include <chrono>

#include "engine/protocol/utf8.h"

namespace wexo {

std::uint32_t ControlPacket::addr_ip() const {
  return addr_packet_ip(body);
}

Result<ControlPacket> parse_control_packet(std::uint8_t sub_type,
                                           std::span<const std::uint8_t> body) {
  // Sub-types 3 to 5 pass with any body, even an empty one, so the time, epoch and address readers
  // must not be called on them.
  switch (sub_type) {
    case 1:
    case 2:
      if (body.size() < 4) return fail(Error::invalid_data("len < 4"));
      break;
    case 3:
    case 4:
    case 5:
      break;
    case 6:
      if (body.size() < 6) return fail(Error::invalid_data("len < 6"));
      break;
    default:
      return fail(Error::invalid_data("Unsupported"));
  }
  return ControlPacket{static_cast<ControlKind>(sub_type), body};
}

std::uint32_t addr_packet_ip(std::span<const std::uint8_t> body) {
  // Each byte is widened before its shift, because a byte promoted to signed int could overflow at
  // << 24. C0 A8 01 02 gives 0xC0A80102.
  return (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
         (std::uint32_t{body[2]} << 8) | body[3];
}

std::uint16_t now16() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The cast keeps the count modulo 65,536, so the value starts again from 0 about every 65.5
  // seconds.
  return static_cast<std::uint16_t>(ms.count());
}

std::optional<std::uint16_t> ping_delay(std::uint16_t sent, std::uint16_t now) {
  // Sent 1000 and now 1040 give 40; sent 65,530 and now 4 give nothing, although only 10 ms
  // passed.
  if (sent > now) return std::nullopt;
  return static_cast<std::uint16_t>(now - sent);
}

void write_ping_body(std::span<std::uint8_t> out, std::uint16_t time, std::uint16_t epoch) {
  out[0] = static_cast<std::uint8_t>(time >> 8);
  out[1] = static_cast<std::uint8_t>(time);
  out[2] = static_cast<std::uint8_t>(epoch >> 8);
  out[3] = static_cast<std::uint8_t>(epoch);
}

void write_addr_response_body(std::span<std::uint8_t> out, std::uint32_t ip, std::uint16_t port) {
  out[0] = static_cast<std::uint8_t>(ip >> 24);
  out[1] = static_cast<std::uint8_t>(ip >> 16);
  out[2] = static_cast<std::uint8_t>(ip >> 8);
  out[3] = static_cast<std::uint8_t>(ip);
  out[4] = static_cast<std::uint8_t>(port >> 8);
  out[5] = static_cast<std::uint8_t>(port);
}

bool error_code_is_known(ErrorCode c) {
  auto v = static_cast<std::uint8_t>(c);
  return v >= 1 && v <= 6;
}

Result<std::string> error_packet_text(std::span<const std::uint8_t> body) {
  if (!is_valid_utf8(body)) return fail(Error::invalid_data("invalid utf-8"));
  return std::string(body.begin(), body.end());
}

}  // namespace wexo
