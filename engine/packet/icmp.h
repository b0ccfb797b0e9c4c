// A view over one ICMP message (RFC 792), the payload of an IPv4 packet.
//
//   byte 0      type
//   byte 1      code
//   bytes 2..3  checksum (big-endian) over the whole message
//   bytes 4..   rest of the message (identifier, sequence, data for echo)
#pragma once

#include <cstdint>
#include <span>

#include "engine/util/error.h"

namespace wexo {

enum class IcmpKind : std::uint8_t {
  EchoReply = 0,
  DestinationUnreachable = 3,
  SourceQuench = 4,
  Redirect = 5,
  EchoRequest = 8,
  RouterAdvertisement = 9,
  RouterSolicitation = 10,
  TimeExceeded = 11,
  ParameterProblem = 12,
  Timestamp = 13,
  TimestampReply = 14,
  InformationRequest = 15,
  InformationReply = 16,
  AddressMaskRequest = 17,
  AddressMaskReply = 18,
  Traceroute = 30,
};
bool icmp_kind_is_known(IcmpKind k);

class IcmpView {
 public:
  // Fails with an invalid-data error without text below 8 bytes.
  static Result<IcmpView> make(std::span<std::uint8_t> bytes);

  IcmpKind kind() const { return static_cast<IcmpKind>(bytes_[0]); }
  std::uint8_t type() const { return bytes_[0]; }
  void set_type(std::uint8_t t) { bytes_[0] = t; }
  std::uint8_t code() const { return bytes_[1]; }
  std::uint16_t checksum() const {
    return static_cast<std::uint16_t>((bytes_[2] << 8) | bytes_[3]);
  }
  std::span<std::uint8_t> bytes() const { return bytes_; }
  // Recomputes bytes 2..3 over the whole message.
  void update_checksum();

 private:
  explicit IcmpView(std::span<std::uint8_t> b) : bytes_(b) {}
  std::span<std::uint8_t> bytes_;
};

inline Result<IcmpView> icmp_view(std::span<std::uint8_t> bytes) {
  return IcmpView::make(bytes);
}
inline IcmpKind icmp_kind(const IcmpView& v) {
  return v.kind();
}
inline void icmp_update_checksum(IcmpView& v) {
  v.update_checksum();
}

}  // namespace wexo
