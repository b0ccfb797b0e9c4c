// The ChaCha20 family of packet ciphers, both keyed with a 32-byte key and both with an optional
// Finger:
//   ChaCha20Poly1305Cipher  AEAD of RFC 8439, layout AEADSecretBody, tail 20 (32 with a finger)
//   ChaCha20Cipher          plain ChaCha20 from block counter 0, layout IVSecretBody, tail 4
//                           (16 with a finger); only a finger checks its packets
// The nonce of a packet is packet_nonce with bytes 8..11 XORed with a 4-byte word that travels
// in the clear behind the data; the receiver reads it from the packet and never asks how it was
// chosen. Peers draw it at random, so all packets from one member to another share 2^32 nonces
// and repeat one after about 2^16 packets. This sender chooses it instead so that nonce bytes
// 8..11 carry the engine's packet counter: word = packet_nonce[8..11] XOR counter. Every packet
// to one destination then has its own nonce, whatever its kind, until the counter has gone
// round once (2^32 packets). The wire format is the same, so both kinds of sender interoperate.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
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

// The engine's packet counter for the ChaCha20 nonces: one per engine, shared by every copy of the
// client cipher (adapter session, receive handlers, maintenance, punch workers), so no two of
// them ever hand out the same value. One relaxed atomic increment per packet.
class NonceCounter {
 public:
  // `start`: the first value (random at engine start); `sent`: how many values are already
  // gone, 0 but in tests that need to reach the wrap quickly.
  explicit NonceCounter(std::uint32_t start, std::uint64_t sent = 0) : start_(start), sent_(sent) {}
  NonceCounter(const NonceCounter&) = delete;
  NonceCounter& operator=(const NonceCounter&) = delete;

  // The next value. The draw that takes the counter back to its start (after 2^32 of them)
  // writes one warning: from there on nonces repeat, as they would with random words.
  std::uint32_t next();
  std::uint32_t start() const { return start_; }

 private:
  const std::uint32_t start_;
  std::atomic<std::uint64_t> sent_;
};
using NonceCounterPtr = std::shared_ptr<NonceCounter>;

// A counter with a start drawn from the strong generator; null when the generator failed.
NonceCounterPtr nonce_counter_new();

// Sets nonce bytes 8..11 to the counter's next value (big-endian) and returns the word that
// makes them so: packet_nonce[8..11] XOR counter.
void chacha20_counter_word(NonceCounter& counter, PacketNonce& nonce,
                           std::array<std::uint8_t, 4>& word);

class ChaCha20Poly1305Cipher {
 public:
  // `counter` null: a fresh random word per packet, as peers do.
  static Result<ChaCha20Poly1305Cipher> make(const std::array<std::uint8_t, 32>& key,
                                             std::optional<Finger> finger, NonceCounterPtr counter);
  ChaCha20Poly1305Cipher(const ChaCha20Poly1305Cipher& o);
  ChaCha20Poly1305Cipher& operator=(const ChaCha20Poly1305Cipher& o);
  ChaCha20Poly1305Cipher(ChaCha20Poly1305Cipher&&) noexcept = default;
  ChaCha20Poly1305Cipher& operator=(ChaCha20Poly1305Cipher&&) noexcept = default;
  ~ChaCha20Poly1305Cipher();

  std::span<const std::uint8_t> key() const { return key_; }
  const std::optional<Finger>& finger() const { return finger_; }
  const NonceCounterPtr& counter() const { return counter_; }
  std::size_t tail_len() const;

  // Not for concurrent use of one object: every thread holds its own copy.
  Status encrypt(EnginePacket& p) const;
  Status decrypt(EnginePacket& p) const;

 private:
  ChaCha20Poly1305Cipher() = default;
  bool nonce_word(PacketNonce& nonce, std::array<std::uint8_t, 4>& word) const;
  bool seal(std::uint8_t* data, std::size_t len, std::uint8_t* tag, const PacketNonce& n) const;
  bool open(std::uint8_t* data, std::size_t len, const std::uint8_t* tag,
            const PacketNonce& n) const;
  std::array<std::uint8_t, 32> key_{};
  std::optional<Finger> finger_;
  NonceCounterPtr counter_;  // shared with every copy
  // Keyed once; a packet sets only its nonce. Used from kEvpFrom bytes up (see the .cpp).
  evp::CipherCtx enc_;
  evp::CipherCtx dec_;
};

class ChaCha20Cipher {
 public:
  // `counter` null: a fresh random word per packet, as peers do.
  static Result<ChaCha20Cipher> make(const std::array<std::uint8_t, 32>& key,
                                     std::optional<Finger> finger, NonceCounterPtr counter);
  ChaCha20Cipher(const ChaCha20Cipher& o);
  ChaCha20Cipher& operator=(const ChaCha20Cipher& o);
  ChaCha20Cipher(ChaCha20Cipher&&) noexcept = default;
  ChaCha20Cipher& operator=(ChaCha20Cipher&&) noexcept = default;
  ~ChaCha20Cipher();

  std::span<const std::uint8_t> key() const { return key_; }
  const std::optional<Finger>& finger() const { return finger_; }
  const NonceCounterPtr& counter() const { return counter_; }
  std::size_t tail_len() const;

  Status encrypt(EnginePacket& p) const;
  Status decrypt(EnginePacket& p) const;

 private:
  ChaCha20Cipher() = default;
  bool nonce_word(PacketNonce& nonce, std::array<std::uint8_t, 4>& word) const;
  Status apply_keystream(const PacketNonce& nonce, std::uint8_t* data, std::size_t n) const;
  std::array<std::uint8_t, 32> key_{};
  std::optional<Finger> finger_;
  NonceCounterPtr counter_;  // shared with every copy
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
