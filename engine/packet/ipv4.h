// A view over one IPv4 packet (RFC 791) in the caller's bytes, looked into only as far as the
// engine must: answering pings, filtering what enters the adapter, routing what leaves it.
//
//   byte 0, high nibble  version, must be 4
//   byte 0, low nibble   IHL: header length in 4-byte words (at least 5, within the slice)
//   byte 9               protocol
//   bytes 10..11         header checksum (big-endian)
//   bytes 12..15         source address
//   bytes 16..19         destination address
//   IHL*4 .. end         payload (the total-length field is not consulted)
#pragma once

#include <cstdint>
#include <span>

#include "engine/packet/ip_protocol.h"
#include "engine/util/error.h"

namespace wexo {

class Ipv4View {
 public:
  // Fails "len < 20", "not ipv4" or "head_len err" (invalid data).
  static Result<Ipv4View> parse(std::span<std::uint8_t> bytes);

  std::size_t header_len() const { return (bytes_[0] & 0x0F) * 4u; }
  IpProtocol protocol() const { return ip_protocol_from_u8(bytes_[9]); }
  std::uint32_t source() const { return read_be32(12); }
  std::uint32_t destination() const { return read_be32(16); }
  void set_source(std::uint32_t ip) { write_be32(12, ip); }
  void set_destination(std::uint32_t ip) { write_be32(16, ip); }
  std::span<std::uint8_t> payload() const { return bytes_.subspan(header_len()); }
  std::span<std::uint8_t> bytes() const { return bytes_; }
  std::uint16_t checksum() const {
    return static_cast<std::uint16_t>((bytes_[10] << 8) | bytes_[11]);
  }
  // Recomputes bytes 10..11 over the IHL*4 header bytes.
  void update_checksum();

 private:
  explicit Ipv4View(std::span<std::uint8_t> b) : bytes_(b) {}
  std::uint32_t read_be32(std::size_t at) const {
    return (std::uint32_t{bytes_[at]} << 24) | (std::uint32_t{bytes_[at + 1]} << 16) |
           (std::uint32_t{bytes_[at + 2]} << 8) | bytes_[at + 3];
  }
  void write_be32(std::size_t at, std::uint32_t v) {
    bytes_[at] = static_cast<std::uint8_t>(v >> 24);
    bytes_[at + 1] = static_cast<std::uint8_t>(v >> 16);
    bytes_[at + 2] = static_cast<std::uint8_t>(v >> 8);
    bytes_[at + 3] = static_cast<std::uint8_t>(v);
  }
  std::span<std::uint8_t> bytes_;
};

inline Result<Ipv4View> ipv4_view_parse(std::span<std::uint8_t> bytes) {
  return Ipv4View::parse(bytes);
}
inline IpProtocol ipv4_protocol(const Ipv4View& v) {
  return v.protocol();
}
inline std::uint32_t ipv4_destination(const Ipv4View& v) {
  return v.destination();
}
inline void ipv4_set_source(Ipv4View& v, std::uint32_t ip) {
  v.set_source(ip);
}
inline void ipv4_set_destination(Ipv4View& v, std::uint32_t ip) {
  v.set_destination(ip);
}
inline std::span<std::uint8_t> ipv4_payload(const Ipv4View& v) {
  return v.payload();
}
inline void ipv4_update_checksum(Ipv4View& v) {
  v.update_checksum();
}

}  // namespace wexo
