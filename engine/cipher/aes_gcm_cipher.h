// AES-GCM packet cipher (AES-128 or AES-256), payload layout SecretBody (engine/protocol/body.h):
// the payload grows by exactly 32 bytes. The GCM nonce is packet_nonce unchanged, with no
// random part; that construction is what peers and the engine server speak, so it is kept as it
// is for compatibility.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/cipher/evp.h"
#include "engine/cipher/finger.h"
#include "engine/protocol/packet.h"
#include "engine/util/error.h"

namespace wexo {

class AesGcmCipher {
 public:
  // key: 16 bytes (AES-128) or 32 (AES-256); expanded here, once.
  static Result<AesGcmCipher> make(std::span<const std::uint8_t> key, std::optional<Finger> finger);
  AesGcmCipher(const AesGcmCipher& o);
  AesGcmCipher& operator=(const AesGcmCipher& o);
  AesGcmCipher(AesGcmCipher&&) noexcept = default;
  AesGcmCipher& operator=(AesGcmCipher&&) noexcept = default;
  ~AesGcmCipher();

  std::span<const std::uint8_t> key() const { return std::span(key_).first(key_len_); }
  const std::optional<Finger>& finger() const { return finger_; }

  // Not for concurrent use of one object: every thread holds its own copy.
  Status encrypt(EnginePacket& p) const;
  Status decrypt(EnginePacket& p) const;

 private:
  AesGcmCipher() = default;
  std::array<std::uint8_t, 32> key_{};
  std::size_t key_len_ = 0;
  std::optional<Finger> finger_;
  evp::CipherCtx enc_;
  evp::CipherCtx dec_;
};

inline Status aes_gcm_encrypt_packet(const AesGcmCipher& c, EnginePacket& p) {
  return c.encrypt(p);
}
inline Status aes_gcm_decrypt_packet(const AesGcmCipher& c, EnginePacket& p) {
  return c.decrypt(p);
}

}  // namespace wexo
