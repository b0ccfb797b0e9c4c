// The ChaCha20 family of packet ciphers, both keyed with a 32-byte key and both with an optional
// Finger:
//   ChaCha20Poly1305Cipher  AEAD of RFC 8439, layout AEADSecretBody, tail 20 (32 with a finger)
//   ChaCha20Cipher          plain ChaCha20 from block counter 0, layout IVSecretBody, tail 4
//                           (16 with a finger); only a finger checks its packets
// The nonce of a packet is packet_nonce with bytes 8..11 XORed with a fresh 4-byte random word
// that travels in the clear. Peers and the engine server use exactly this construction, so it is
// kept as it is for compatibility.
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

// Draws the random word from the thread's generator and XORs it into nonce bytes 8..11.
// False when the generator failed.
bool chacha20_random_word(PacketNonce& nonce, std::array<std::uint8_t, 4>& word);

class ChaCha20Poly1305Cipher {
 public:
  static Result<ChaCha20Poly1305Cipher> make(const std::array<std::uint8_t, 32>& key,
                                             std::optional<Finger> finger);
  ChaCha20Poly1305Cipher(const ChaCha20Poly1305Cipher& o);
  ChaCha20Poly1305Cipher& operator=(const ChaCha20Poly1305Cipher& o);
  ChaCha20Poly1305Cipher(ChaCha20Poly1305Cipher&&) noexcept = default;
  ChaCha20Poly1305Cipher& operator=(ChaCha20Poly1305Cipher&&) noexcept = default;
  ~ChaCha20Poly1305Cipher();

  std::span<const std::uint8_t> key() const { return key_; }
  const std::optional<Finger>& finger() const { return finger_; }
  std::size_t tail_len() const;

  // Not for concurrent use of one object: every thread holds its own copy.
  Status encrypt(EnginePacket& p) const;
  Status decrypt(EnginePacket& p) const;

 private:
  ChaCha20Poly1305Cipher() = default;
  std::array<std::uint8_t, 32> key_{};
  std::optional<Finger> finger_;
  evp::CipherCtx enc_;
  evp::CipherCtx dec_;
};

class ChaCha20Cipher {
 public:
  static Result<ChaCha20Cipher> make(const std::array<std::uint8_t, 32>& key,
                                     std::optional<Finger> finger);
  ChaCha20Cipher(const ChaCha20Cipher& o);
  ChaCha20Cipher& operator=(const ChaCha20Cipher& o);
  ChaCha20Cipher(ChaCha20Cipher&&) noexcept = default;
  ChaCha20Cipher& operator=(ChaCha20Cipher&&) noexcept = default;
  ~ChaCha20Cipher();

  std::span<const std::uint8_t> key() const { return key_; }
  const std::optional<Finger>& finger() const { return finger_; }
  std::size_t tail_len() const;

  Status encrypt(EnginePacket& p) const;
  Status decrypt(EnginePacket& p) const;

 private:
  ChaCha20Cipher() = default;
  Status apply_keystream(const PacketNonce& nonce, std::uint8_t* data, std::size_t n) const;
  std::array<std::uint8_t, 32> key_{};
  std::optional<Finger> finger_;
  evp::CipherCtx ctx_;
};

inline Status chacha20_poly1305_encrypt_packet(const ChaCha20Poly1305Cipher& c, EnginePacket& p) {
  return c.encrypt(p);
}
inline Status chacha20_poly1305_decrypt_packet(const ChaCha20Poly1305Cipher& c, EnginePacket& p) {
  return c.decrypt(p);
}
inline Status chacha20_encrypt_packet(const ChaCha20Cipher& c, EnginePacket& p) {
  return c.encrypt(p);
}
inline Status chacha20_decrypt_packet(const ChaCha20Cipher& c, EnginePacket& p) {
  return c.decrypt(p);
}

}  // namespace wexo
