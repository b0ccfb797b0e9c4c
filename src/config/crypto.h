// The cryptographic pieces the configuration server speaks: SHA-256, ChaCha20-Poly1305 (RFC 8439,
// empty associated data, the 16-byte tag behind the ciphertext), secure random bytes and
// hexadecimal text. Thin wrappers over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"

namespace zul::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;

Digest sha256(std::string_view data);
// Ciphertext followed by the tag; none when the cipher cannot run.
std::optional<Bytes> chacha20_poly1305_seal(const Digest& key, const std::uint8_t* nonce,
                                            const Bytes& plaintext);
// None when the data is shorter than a tag or the tag does not verify.
std::optional<Bytes> chacha20_poly1305_open(const Digest& key, const std::uint8_t* nonce,
                                            const Bytes& sealed);
std::optional<Bytes> random_bytes(std::size_t n);

// Lower-case, two digits per byte, high nibble first.
std::string hex_lower(const std::uint8_t* data, std::size_t n);
inline std::string hex_lower(const Bytes& b) {
  return hex_lower(b.data(), b.size());
}
// Accepts either case; fails on an odd length or another character (named with its position).
Result<Bytes> hex_decode(std::string_view text);

// Overwrites a buffer that held a secret before it is released.
void wipe(Bytes& b);
void wipe(std::string& s);

}  // namespace zul::crypto
