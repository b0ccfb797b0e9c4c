// The engine packet: a fixed 12-byte header followed by a payload, and `EnginePacket`, the view
// through which all engine code reads and writes one in a byte buffer.
//
// Header (multi-byte fields in network order):
//   byte 0, bits 0..3  version (2 in everything the engine builds; never checked on receipt)
//   byte 0, bit 7      0x80 encrypted: the payload is a cipher body (set and cleared by the
//   ciphers) byte 0, bit 6      0x40 server: the packet travels between this client and the engine
//   server byte 0, bit 5      0x20 extension: a 4-byte extension trailer ends the decrypted payload
//   byte 0, bit 4      reserved, never read
//   byte 1             protocol (`Protocol`)
//   byte 2             sub-type, meaning depends on the protocol
//   byte 3, bits 4..7  initial TTL (hop budget the sender gave the packet)
//   byte 3, bits 0..3  remaining TTL (lowered by one at each relay)
//   bytes 4..7         source virtual IPv4 address
//   bytes 8..11        destination virtual IPv4 address
// There is no length field: the packet ends where its datagram or TCP frame ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/util/error.h"

namespace wexo {

inline constexpr std::size_t kHeaderLen = 12;
// Room a packet built for sending keeps behind its payload for any cipher tail and the
// compression trailer.
inline constexpr std::size_t kSendRoom = 60;
// Fixed arrays for the engine's own small packets: header + body + kSendRoom.
inline constexpr std::size_t kBareHeaderBufLen = 72;
inline constexpr std::size_t kPingBufLen = 76;
inline constexpr std::size_t kAddrResponseBufLen = 78;
// Receive buffers, the second (decompression) buffer and relayed copies.
inline constexpr std::size_t kPacketBufLen = 65536;

inline constexpr std::uint8_t kFlagEncrypted = 0x80;
inline constexpr std::uint8_t kFlagServer = 0x40;
inline constexpr std::uint8_t kFlagExtension = 0x20;
inline constexpr std::uint8_t kVersion = 2;

// Byte 1. Values outside 1..5 are kept as they are and reported by protocol_is_known().
enum class Protocol : std::uint8_t {
  Service = 1,
  Error = 2,
  Control = 3,
  IpTurn = 4,
  PeerTurn = 5
};
bool protocol_is_known(Protocol p);

// Sub-types of Protocol::Service (`service_packet::Protocol`); other values are unknown.
enum class ServiceProtocol : std::uint8_t {
  RegistrationRequest = 1,
  RegistrationResponse = 2,
  PullDeviceList = 3,
  PushDeviceList = 4,
  HandshakeRequest = 5,
  HandshakeResponse = 6,
  SecretHandshakeRequest = 7,
  SecretHandshakeResponse = 8,
  ClientStatusInfo = 9,
};
bool service_protocol_is_known(ServiceProtocol p);
namespace service_packet {
using Protocol = ServiceProtocol;
}

// Sub-types of Protocol::IpTurn; receivers ignore other values.
enum class IpTurnProtocol : std::uint8_t { Ipv4 = 4, WireGuardIpv4 = 5, BroadcastExcept = 201 };

// Sub-types of Protocol::PeerTurn; receivers log and drop other values.
enum class PeerTurnProtocol : std::uint8_t { Punch = 1 };

// Bytes 0..3 of the header each sender writes, before encryption (+0x80) or compression (+0x20).
struct HeaderStart {
  std::uint8_t b0, protocol, sub_type, ttl;
};
namespace header_start {
inline constexpr HeaderStart kHandshakeRequest{0x42, 0x01, 0x05, 0xFF};
inline constexpr HeaderStart kSecretHandshakeRequest{0x42, 0x01, 0x07, 0xFF};
inline constexpr HeaderStart kRegistrationRequest{0x42, 0x01, 0x01, 0xFF};
inline constexpr HeaderStart kPullDeviceList{0x42, 0x01, 0x03, 0xFF};
inline constexpr HeaderStart kClientStatusInfo{0x42, 0x01, 0x09, 0xFF};
inline constexpr HeaderStart kPing{0x02, 0x03, 0x01, 0x55};
inline constexpr HeaderStart kPong{0x02, 0x03, 0x02, 0xFF};
inline constexpr HeaderStart kPunchRequest{0x02, 0x03, 0x03, 0x11};
inline constexpr HeaderStart kPunchResponse{0x02, 0x03, 0x04, 0x11};
inline constexpr HeaderStart kAddrResponse{0x02, 0x03, 0x06, 0xFF};
inline constexpr HeaderStart kPeerTurnPunch{0x02, 0x05, 0x01, 0xFF};
inline constexpr HeaderStart kIpv4Data{0x02, 0x04, 0x04, 0x66};
inline constexpr HeaderStart kWireGuardIpv4{0x42, 0x04, 0x05, 0x66};
inline constexpr HeaderStart kBroadcastExcept{0x42, 0x04, 0xC9, 0xFF};
}  // namespace header_start

// Placeholder addresses used before registration: the client is 0.0.0.2, the server 0.0.0.1.
inline constexpr std::uint32_t kPlaceholderClient = 0x00000002;
inline constexpr std::uint32_t kPlaceholderServer = 0x00000001;

// A view over a writable byte buffer: bytes 0..11 the header, 12..data_len the payload, the rest
// free room for cipher tails and the compression trailer. The buffer is borrowed (a receive
// slice, a std::vector, a std::array): the view never allocates. Invariant: 12 <= data_len <=
// buffer size.
class EnginePacket {
 public:
  // Fails "data_len too short" below 12 bytes.
  static Result<EnginePacket> make(std::span<std::uint8_t> buffer) {
    if (buffer.size() < kHeaderLen) return fail(too_short());
    return EnginePacket(buffer, buffer.size());
  }
  // data_len = buffer size - 60; fails "length overflow" below 72 bytes.
  static Result<EnginePacket> make_encrypt(std::span<std::uint8_t> buffer);

  std::size_t data_len() const { return data_len_; }
  std::size_t capacity() const { return buf_.size(); }
  // Free bytes behind data_len.
  std::size_t room() const { return buf_.size() - data_len_; }
  // Fails "data_len invalid" below 12 or beyond the buffer.
  Status set_data_len(std::size_t len) {
    if (len < kHeaderLen || len > buf_.size()) return fail(data_len_invalid());
    data_len_ = len;
    return {};
  }

  std::span<std::uint8_t> head() const { return buf_.first(kHeaderLen); }
  std::span<std::uint8_t> payload() const {
    return buf_.subspan(kHeaderLen, data_len_ - kHeaderLen);
  }
  // Copies bytes to 12..; fails "data_len - 12 != payload.len" unless they fill the payload.
  Status set_payload(std::span<const std::uint8_t> bytes);
  // Bytes 0..data_len: what goes on the wire.
  std::span<std::uint8_t> buffer() const { return buf_.first(data_len_); }
  // The whole underlying buffer, room included.
  std::span<std::uint8_t> raw() const { return buf_; }

  std::uint8_t version() const { return buf_[0] & 0x0F; }
  void set_version(std::uint8_t v) { buf_[0] = (buf_[0] & 0xF0) | (v & 0x0F); }
  bool is_encrypted() const { return buf_[0] & kFlagEncrypted; }
  void set_encrypted(bool on) { set_flag(kFlagEncrypted, on); }
  bool is_server() const { return buf_[0] & kFlagServer; }
  void set_server(bool on) { set_flag(kFlagServer, on); }
  bool is_extension() const { return buf_[0] & kFlagExtension; }
  void set_extension(bool on) { set_flag(kFlagExtension, on); }

  Protocol protocol() const { return static_cast<Protocol>(buf_[1]); }
  void set_protocol(Protocol p) { buf_[1] = static_cast<std::uint8_t>(p); }
  std::uint8_t sub_type() const { return buf_[2]; }
  void set_sub_type(std::uint8_t t) { buf_[2] = t; }

  std::uint8_t initial_ttl() const { return buf_[3] >> 4; }
  std::uint8_t remaining_ttl() const { return buf_[3] & 0x0F; }
  void set_initial_ttl(std::uint8_t t) {
    buf_[3] = static_cast<std::uint8_t>((t << 4) | (buf_[3] & 0x0F));
  }
  void set_remaining_ttl(std::uint8_t t) { buf_[3] = (buf_[3] & 0xF0) | (t & 0x0F); }
  // Both nibbles to the same value, as a sender does.
  void set_ttl(std::uint8_t t) { buf_[3] = static_cast<std::uint8_t>((t << 4) | (t & 0x0F)); }
  // 1 <= remaining <= initial; anything else is stale or forged.
  bool ttl_acceptable() const { return remaining_ttl() >= 1 && remaining_ttl() <= initial_ttl(); }
  // Hops made so far: 1 means direct. Only meaningful when ttl_acceptable().
  std::uint8_t hop_count() const { return initial_ttl() - remaining_ttl() + 1; }

  // Addresses as 32-bit numbers whose most significant byte is the first octet.
  std::uint32_t source() const { return read_be32(4); }
  void set_source(std::uint32_t ip) { write_be32(4, ip); }
  std::uint32_t destination() const { return read_be32(8); }
  void set_destination(std::uint32_t ip) { write_be32(8, ip); }

  // Writes bytes 0..11 in one go.
  void write_header(HeaderStart start, std::uint32_t src, std::uint32_t dst) {
    buf_[0] = start.b0;
    buf_[1] = start.protocol;
    buf_[2] = start.sub_type;
    buf_[3] = start.ttl;
    set_source(src);
    set_destination(dst);
  }

 private:
  EnginePacket(std::span<std::uint8_t> buf, std::size_t len) : buf_(buf), data_len_(len) {}
  // The failures, out of the per-packet path.
  [[gnu::cold]] static Error too_short();
  [[gnu::cold]] static Error data_len_invalid();
  void set_flag(std::uint8_t f, bool on) {
    buf_[0] = on ? (buf_[0] | f) : (buf_[0] & static_cast<std::uint8_t>(~f));
  }
  std::uint32_t read_be32(std::size_t at) const {
    return (std::uint32_t{buf_[at]} << 24) | (std::uint32_t{buf_[at + 1]} << 16) |
           (std::uint32_t{buf_[at + 2]} << 8) | buf_[at + 3];
  }
  void write_be32(std::size_t at, std::uint32_t v) {
    buf_[at] = static_cast<std::uint8_t>(v >> 24);
    buf_[at + 1] = static_cast<std::uint8_t>(v >> 16);
    buf_[at + 2] = static_cast<std::uint8_t>(v >> 8);
    buf_[at + 3] = static_cast<std::uint8_t>(v);
  }

  std::span<std::uint8_t> buf_;
  std::size_t data_len_;
};

inline Result<EnginePacket> packet_new(std::span<std::uint8_t> buffer) {
  return EnginePacket::make(buffer);
}
inline Result<EnginePacket> packet_new_encrypt(std::span<std::uint8_t> buffer) {
  return EnginePacket::make_encrypt(buffer);
}
inline Status packet_set_data_len(EnginePacket& p, std::size_t len) {
  return p.set_data_len(len);
}
inline std::span<std::uint8_t> packet_head(const EnginePacket& p) {
  return p.head();
}
inline std::span<std::uint8_t> packet_payload(const EnginePacket& p) {
  return p.payload();
}
inline Status packet_set_payload(EnginePacket& p, std::span<const std::uint8_t> bytes) {
  return p.set_payload(bytes);
}
inline std::span<std::uint8_t> packet_buffer(const EnginePacket& p) {
  return p.buffer();
}
inline Protocol packet_protocol(const EnginePacket& p) {
  return p.protocol();
}

// An IPv4 address a.b.c.d as the 32-bit number the header and the messages use.
constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

}  // namespace wexo
