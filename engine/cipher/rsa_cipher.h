// The engine server's RSA public key, which protects the session key of the server channel.
//
// finger: Base64 (standard alphabet, padded) of SHA-256 over the key's SubjectPublicKeyInfo DER,
// 44 characters.
//
// rsa_encrypt, U = used length (header + payload), the buffer holding at least 32 bytes behind it:
//   U .. U+16     16 random bytes
//   U+16 .. U+32  SHA-256(payload | random | packet_nonce), bytes 16..31
//   then bytes 12 .. U+32 are encrypted with RSAES-PKCS1-v1_5 into a new packet:
//   header (12, unchanged) | ciphertext (k = modulus length in bytes)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/cipher/evp.h"
#include "engine/protocol/packet.h"
#include "engine/util/error.h"

namespace wexo {

inline constexpr int kRsaMaxModulusBits = 4096;
inline constexpr std::size_t kRsaTailLen = 32;

class RsaCipher {
 public:
  RsaCipher(const RsaCipher& o);
  RsaCipher& operator=(const RsaCipher& o);
  RsaCipher(RsaCipher&&) noexcept = default;
  RsaCipher& operator=(RsaCipher&&) noexcept = default;

  const std::string& finger() const { return finger_; }
  // The key's SubjectPublicKeyInfo DER, as re-encoded at construction.
  const std::vector<std::uint8_t>& der() const { return der_; }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  friend Result<RsaCipher> rsa_cipher_new(std::span<const std::uint8_t> der);
  RsaCipher() = default;
  evp::Pkey key_;
  std::vector<std::uint8_t> der_;
  std::string finger_;
};

// A packet built by rsa_encrypt: it owns its bytes.
struct RsaPacket {
  std::vector<std::uint8_t> bytes;
  EnginePacket view() { return *EnginePacket::make(bytes); }
};

// Errors of kind other: "from_public_key_der failed {}", "to_public_key_der error {}",
// "from_der error {}", "fingerprint_base64 error {}".
Result<RsaCipher> rsa_cipher_new(std::span<const std::uint8_t> der);
Result<std::string> rsa_key_finger(std::span<const std::uint8_t> spki_der);
// Fails "too short" (other), "length overflow" (invalid data), "encrypt failed {}" (other).
// `packet` is changed (its used length grows by 32) and not used afterwards.
Result<RsaPacket> rsa_encrypt(const RsaCipher& cipher, EnginePacket& packet);

}  // namespace wexo
