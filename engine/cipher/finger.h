// The 12-byte nonce every packet cipher takes from the packet header, and the optional packet
// fingerprint (`Finger`) keyed by the network token.
//
// packet_nonce, from the 12-byte header:
//   nonce 0..7  header bytes 4..11 (source and destination)
//   nonce 8     header byte 1 (protocol)
//   nonce 9     header byte 2 (sub-type)
//   nonce 10    the 0x40 server flag of header byte 0, as 0 or 1
//   nonce 11    the initial-TTL nibble of header byte 3, as 0..15
// Left out on purpose: the version, the 0x80 and 0x20 flags and the remaining-TTL nibble, which
// change in flight (decryption, compression, relays) without invalidating the packet.
//
// packet_finger = SHA-256(nonce | covered bytes | finger key), bytes 20..31.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/cipher/evp.h"

namespace wexo {

using PacketNonce = std::array<std::uint8_t, 12>;
using FingerBytes = std::array<std::uint8_t, 12>;

inline PacketNonce packet_nonce(std::span<const std::uint8_t> h) {
  return {h[4],
          h[5],
          h[6],
          h[7],
          h[8],
          h[9],
          h[10],
          h[11],
          h[1],
          h[2],
          static_cast<std::uint8_t>((h[0] & 0x40) ? 1 : 0),
          static_cast<std::uint8_t>(h[3] >> 4)};
}

class Finger {
 public:
  explicit Finger(const std::array<std::uint8_t, 32>& key);
  Finger(const Finger& o);
  Finger& operator=(const Finger& o);
  Finger(Finger&&) noexcept = default;
  Finger& operator=(Finger&&) noexcept = default;
  ~Finger();

  const std::array<std::uint8_t, 32>& key() const { return key_; }
  // Not for concurrent use of one object: every thread holds its own copy.
  FingerBytes compute(const PacketNonce& nonce, std::span<const std::uint8_t> covered) const;
  // Constant-time comparison against a received finger.
  bool matches(const PacketNonce& nonce, std::span<const std::uint8_t> covered,
               std::span<const std::uint8_t> received) const;

 private:
  std::array<std::uint8_t, 32> key_;
  mutable evp::MdCtx md_;
};

// Key = SHA-256 of the token's bytes.
Finger finger_new(std::span<const std::uint8_t> token);
inline FingerBytes packet_finger(const Finger& f, const PacketNonce& nonce,
                                 std::span<const std::uint8_t> covered) {
  return f.compute(nonce, covered);
}

// SHA-256 of some bytes.
std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);

}  // namespace wexo
