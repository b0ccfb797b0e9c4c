// Bodies of the control packets (protocol 3) and of the server's error notices (protocol 2).
//
// Ping (sub-type 1) and Pong (2), body of at least 4 bytes (more are ignored; a pong echoes all):
//   bytes 0..1  time: low 16 bits of the pinger's clock in ms since the UNIX epoch (big-endian)
//   bytes 2..3  epoch: the member-list epoch the pinger holds, low 16 bits (big-endian)
// PunchRequest (3), PunchResponse (4), AddrRequest (5): no body; any bytes are ignored.
// AddrResponse (6), body of at least 6 bytes:
//   bytes 0..3  the requester's public IPv4 address as the responder saw it
//   bytes 4..5  its port (big-endian)
// Error notices: the sub-type is the ErrorCode; codes 1..6 carry no body that is read, any other
// code carries a UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/util/error.h"

namespace wexo {

enum class ControlKind : std::uint8_t {
  Ping = 1,
  Pong = 2,
  PunchRequest = 3,
  PunchResponse = 4,
  AddrRequest = 5,
  AddrResponse = 6,
};

// A parsed control packet; borrows the body it was parsed from.
struct ControlPacket {
  ControlKind kind;
  std::span<const std::uint8_t> body;

  // Ping and Pong only.
  std::uint16_t time() const { return static_cast<std::uint16_t>((body[0] << 8) | body[1]); }
  std::uint16_t epoch() const { return static_cast<std::uint16_t>((body[2] << 8) | body[3]); }
  // AddrResponse only.
  std::uint32_t addr_ip() const;
  std::uint16_t addr_port() const { return static_cast<std::uint16_t>((body[4] << 8) | body[5]); }
};

// Fails "len < 4", "len < 6" or "Unsupported" (invalid data).
Result<ControlPacket> parse_control_packet(std::uint8_t sub_type,
                                           std::span<const std::uint8_t> body);

// The address in the first 4 bytes of an AddrResponse body (at least 4 bytes).
std::uint32_t addr_packet_ip(std::span<const std::uint8_t> body);

// Low 16 bits of the system clock in milliseconds since the UNIX epoch: the ping's time field.
std::uint16_t now16();
// Delay there and back from a pong carrying `sent`, at `now` (both now16 values); nothing when
// the clock wrapped in between (sent above now).
std::optional<std::uint16_t> ping_delay(std::uint16_t sent, std::uint16_t now);

// Writes a ping body (time, epoch) into 4 bytes.
void write_ping_body(std::span<std::uint8_t> out, std::uint16_t time, std::uint16_t epoch);
// Writes an AddrResponse body into 6 bytes.
void write_addr_response_body(std::span<std::uint8_t> out, std::uint32_t ip, std::uint16_t port);

enum class ErrorCode : std::uint8_t {
  TokenError = 1,
  Disconnect = 2,
  AddressExhausted = 3,
  IpAlreadyExists = 4,
  InvalidIp = 5,
  KeyMissing = 6,
};
bool error_code_is_known(ErrorCode c);

// The text of an unknown error code's body; fails "invalid utf-8" (invalid data).
Result<std::string> error_packet_text(std::span<const std::uint8_t> body);

}  // namespace wexo
