// The packet cipher: `CipherModel`, the `Cipher` built once at engine start (one for peers, one
// for the server channel), and encrypt_ipv4 / decrypt_ipv4, which work in place on a packet view.
//
// Tails appended behind the data: AES-GCM 32; ChaCha20-Poly1305 20 (32 with a finger); ChaCha20 4
// (16 with a finger); XOR and none nothing. 60 bytes of room (kSendRoom) are always enough.
// Keys: SHA-256 of the password; AES-GCM uses AES-128 over digest bytes 0..15 for passwords under
// 8 bytes, else AES-256 over the digest; XOR uses xor_key_derive of the password itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/cipher/aes_gcm_cipher.h"
#include "engine/cipher/finger.h"
#include "engine/cipher/rs_chacha20_poly1305.h"
#include "engine/protocol/packet.h"
#include "engine/util/error.h"

namespace wexo {

enum class CipherModel : std::uint8_t {
  AesGcm = 0,
  Chacha20Poly1305 = 1,
  Chacha20 = 2,
  Xor = 3,
  None = 4
};

// "aes_gcm", "chacha20_poly1305", "chacha20", "xor", "none": an input of the client secret hash.
const char* cipher_model_display(CipherModel m);
// "AesGcm", "Chacha20Poly1305", "Chacha20", "Xor", "None".
const char* cipher_model_debug(CipherModel m);
std::optional<CipherModel> cipher_model_from_display(std::string_view text);

class XorCipher {
 public:
  explicit XorCipher(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  ~XorCipher();
  XorCipher(const XorCipher&) = default;
  XorCipher& operator=(const XorCipher&) = default;
  std::span<const std::uint8_t> key() const { return key_; }
  Status encrypt(EnginePacket& p) const;
  Status decrypt(EnginePacket& p) const;

 private:
  void apply(EnginePacket& p) const;
  std::array<std::uint8_t, 32> key_;
};

struct NoneCipher {};

// Immutable once built; copies are independent (expanded keys and finger key included). One
// object is used by one thread at a time: every thread that encrypts holds its own copy.
class Cipher {
 public:
  using Variant =
      std::variant<AesGcmCipher, ChaCha20Poly1305Cipher, ChaCha20Cipher, XorCipher, NoneCipher>;
  explicit Cipher(Variant v) : v_(std::move(v)) {}
  static Cipher none() { return Cipher(NoneCipher{}); }

  CipherModel model() const;
  bool has_finger() const;
  // Raw key bytes: 16 or 32 for AES-GCM, 32 for the ChaCha20 ciphers and XOR, empty for none.
  std::span<const std::uint8_t> key() const;
  // Bytes encryption appends (0..32).
  std::size_t tail_len() const;
  const Variant& variant() const { return v_; }

  Status encrypt(EnginePacket& p) const;
  Status decrypt(EnginePacket& p) const;

 private:
  Variant v_;
};

// How the ChaCha20 ciphers that cipher_new_password builds choose their nonce word: the engine's
// counter, or a fresh random word per packet as other members' engines do. Random is there for
// tests that pair the two kinds of sender; set it before the engine is built.
enum class ChaChaNonceWord : std::uint8_t { Counter, Random };
void set_chacha_nonce_word(ChaChaNonceWord w);
ChaChaNonceWord chacha_nonce_word();

// Without a password: a none cipher whatever the model (the finger token is then ignored).
// Fails "'finger' and 'xor' cannot be used simultaneously", or for xor with an empty password.
// The ChaCha20 models get a new nonce counter with a random start (one per call: the engine
// calls this once and hands copies to its parts, which share it), unless the process asks for
// random words.
Result<Cipher> cipher_new_password(CipherModel model, const std::optional<std::string>& password,
                                   const std::optional<std::string>& finger_token);
// The same with a given counter (null: random words); other models ignore it.
Result<Cipher> cipher_new_password(CipherModel model, const std::optional<std::string>& password,
                                   const std::optional<std::string>& finger_token,
                                   NonceCounterPtr counter);
// The server channel: AES-256-GCM over the 32 random bytes, with a finger from the token.
Cipher cipher_new_server_key(const std::array<std::uint8_t, 32>& key, std::string_view token);
inline std::span<const std::uint8_t> cipher_key(const Cipher& c) {
  return c.key();
}
inline Cipher cipher_clone(const Cipher& c) {
  return c;
}

inline Status encrypt_ipv4(const Cipher& c, EnginePacket& p) {
  return c.encrypt(p);
}
inline Status decrypt_ipv4(const Cipher& c, EnginePacket& p) {
  return c.decrypt(p);
}

}  // namespace wexo
