/*
 * Translates between STUN wire bytes and the structs of the header, with every number big-endian.
 * Decoding checks the declared length first, then walks the type-length-value attributes and hands
 * address values to read_address; encode_answer goes the other way through write_address and fills
 * in the length last. Both directions share apply_xor, because a second XOR with the same mask
 * undoes the first. No state is kept between calls.
 */
#include "engine/nat/stun_codec.h"

#include <algorithm>

namespace wexo::stun {
namespace {

// Like put16 and put32, this does no bounds check; the caller must already know that both bytes
// exist.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// XOR-MAPPED-ADDRESS hides the port behind the cookie's high half and the address behind the
// cookie followed by the transaction id; the same operation reveals it.
void apply_xor(Address& a, std::size_t len, const TransactionId& id) {
  // The high half of the cookie is 0x2112, so port 80 (0x0050) travels as 0x2142.
  a.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  for (int i = 0; i < 12; ++i) mask[4 + i] = id[i];
  for (std::size_t i = 0; i < len; ++i) a.ip[i] ^= mask[i];
}

// An address attribute value: reserved byte, family (1 = IPv4, 2 = IPv6), port, address.
std::optional<Address> read_address(std::span<const std::uint8_t> v, bool xored,
                                    const TransactionId& id) {
  if (v.size() < 4) return std::nullopt;
  Address a;
  const std::uint8_t family = v[1];
  std::size_t len;
  if (family == 1) {
    len = 4;
  } else if (family == 2) {
    len = 16;
    a.is_v6 = true;
  } else {
    return std::nullopt;
  }
  if (v.size() < 4 + len) return std::nullopt;
  a.port = be16(v, 2);
  for (std::size_t i = 0; i < len; ++i) a.ip[i] = v[4 + i];
  if (xored) apply_xor(a, len, id);
  return a;
}

std::size_t write_address(std::span<std::uint8_t> out, std::size_t at, std::uint16_t type,
                          Address a, bool xored, const TransactionId& id) {
  const std::size_t len = a.is_v6 ? 16 : 4;
  // Without room for the whole attribute (12 bytes for IPv4, 24 for IPv6) nothing is written and
  // `at` comes back unchanged, so the length that encode_answer derives from it stays right.
  if (out.size() < at + 8 + len) return at;
  if (xored) apply_xor(a, len, id);
  put16(out, at, type);
  put16(out, at + 2, static_cast<std::uint16_t>(4 + len));
  out[at + 4] = 0;
  out[at + 5] = a.is_v6 ? 2 : 1;
  put16(out, at + 6, a.port);
  for (std::size_t i = 0; i < len; ++i) out[at + 8 + i] = a.ip[i];
  return at + 8 + len;
}

}  // namespace

TransactionId make_transaction_id(std::uint32_t head, std::uint64_t tail) {
  TransactionId id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(head >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) id[4 + i] = static_cast<std::uint8_t>(tail >> (56 - 8 * i));
  return id;
}

TransactionId next_transaction_id(const TransactionId& id) {
  TransactionId out = id;
  for (int i = 11; i >= 0; --i) {
    // Only a byte that wraps to 0 carries into the one before it: an id ending in 01 FF goes on to
    // 02 00, and twelve FF bytes wrap to all zeros.
    if (++out[i] != 0) break;
  }
  return out;
}

std::uint32_t transaction_head(const TransactionId& id) {
  return (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) |
         id[3];
}

Request encode_binding_request(const TransactionId& id, bool change_ip, bool change_port) {
  Request r{};
  put16(r, 0, kBindingRequest);
  // The body is one attribute: 4 bytes of type and length plus a 4-byte value.
  put16(r, 2, 8);
  put32(r, 4, kMagicCookie);
  for (int i = 0; i < 12; ++i) r[8 + i] = id[i];
  put16(r, 20, kChangeRequest);
  put16(r, 22, 4);
  // Bytes 24 to 26 of the value stay zero from the initialisation; with both changes asked for,
  // this byte is 0x40 | 0x20 = 0x60.
  r[27] = static_cast<std::uint8_t>((change_ip ? kChangeIpFlag : 0) |
                                    (change_port ? kChangePortFlag : 0));
  return r;
}

std::optional<Message> decode_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const std::size_t length = be16(bytes, 2);
  // The subtraction cannot wrap because the size was checked above. Datagram bytes after the
  // declared length are ignored.
  if (length % 4 != 0 || length > bytes.size() - kHeaderSize) return std::nullopt;
  Message m;
  m.type = be16(bytes, 0);
  for (int i = 0; i < 12; ++i) m.id[i] = bytes[8 + i];
  std::size_t at = kHeaderSize;
  const std::size_t end = kHeaderSize + length;
  while (at < end) {
    if (end - at < 4) return std::nullopt;
    const std::uint16_t type = be16(bytes, at);
    const std::size_t len = be16(bytes, at + 2);
    if (len > end - at - 4) return std::nullopt;
    auto value = bytes.subspan(at + 4, len);
    // An address that read_address refuses leaves the field empty, so a later attribute can still
    // fill it.
    if ((type == kMappedAddress || type == kXorMappedAddress) && !m.mapped) {
      m.mapped = read_address(value, type == kXorMappedAddress, m.id);
    } else if (type == kChangedAddress && !m.changed) {
      m.changed = read_address(value, false, m.id);
    }
    // Attributes after this point are not looked at, so a malformed tail no longer rejects the
    // message.
    if (m.mapped && m.changed) break;
    // Values are padded to 4 bytes; the last one may end without its padding.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    // A value of 5 bytes is padded to 8, which moves `at` on by 12 with the attribute header.
    at += 4 + std::min(padded, end - at - 4);
  }
  return m;
}

std::size_t encode_answer(const AnswerSpec& answer_spec, std::span<std::uint8_t> out) {
  if (out.size() < kHeaderSize) return 0;
  put16(out, 0, answer_spec.type);
  put32(out, 4, kMagicCookie);
  for (int i = 0; i < 12; ++i) out[8 + i] = answer_spec.id[i];
  std::size_t at = kHeaderSize;
  if (answer_spec.mapped) {
    at = write_address(out, at, answer_spec.xor_mapped ? kXorMappedAddress : kMappedAddress,
                       *answer_spec.mapped, answer_spec.xor_mapped, answer_spec.id);
  }
  if (answer_spec.changed)
    at = write_address(out, at, kChangedAddress, *answer_spec.changed, false, answer_spec.id);
  // The length can only go in now, since an address that did not fit was left out.
  put16(out, 2, static_cast<std::uint16_t>(at - kHeaderSize));
  return at;
}

Address ipv4_address(std::uint32_t ip, std::uint16_t port) {
  Address a;
  for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
  a.port = port;
  return a;
}

}  // namespace wexo::stun
