/*
 * Builds packet ciphers from a password or a raw server key and routes each packet call to the
 * cipher in use. A Cipher wraps a variant, and its methods use std::visit to reach the held
 * alternative; the XOR cipher is implemented here, the AES and ChaCha20 ones elsewhere.
 * cipher_new_password hashes the password, picks key length, finger and nonce counter by model,
 * then wraps the result. The process-wide nonce word setting is read only while a cipher is built,
 * so it must be set before that.
 */
#include "engine/cipher/cipher.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

#include "engine/cipher/xor.h"

namespace wexo {

namespace {
// Merges several lambdas into one visitor by inheriting their call operators. When a lambda naming
// the exact type and a generic one both fit, overload resolution picks the exact one; the visitors
// below rely on that for their special cases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Relaxed order is enough, as the value stands alone and publishes no other data.
std::atomic<ChaChaNonceWord> g_nonce_word{ChaChaNonceWord::Counter};
}  // namespace

void set_chacha_nonce_word(ChaChaNonceWord w) {
  g_nonce_word.store(w, std::memory_order_relaxed);
}

ChaChaNonceWord chacha_nonce_word() {
  return g_nonce_word.load(std::memory_order_relaxed);
}

const char* cipher_model_display(CipherModel m) {
  switch (m) {
    case CipherModel::AesGcm:
      return "aes_gcm";
    case CipherModel::Chacha20Poly1305:
      return "chacha20_poly1305";
    case CipherModel::Chacha20:
      return "chacha20";
    case CipherModel::Xor:
      return "xor";
    case CipherModel::None:
      return "none";
  }
  // Reached only for a value outside the enumerators, for example one cast from an integer.
  return "none";
}

const char* cipher_model_debug(CipherModel m) {
  switch (m) {
    case CipherModel::AesGcm:
      return "AesGcm";
    case CipherModel::Chacha20Poly1305:
      return "Chacha20Poly1305";
    case CipherModel::Chacha20:
      return "Chacha20";
    case CipherModel::Xor:
      return "Xor";
    case CipherModel::None:
      return "None";
  }
  return "None";
}

// Exact, case-sensitive match against the display names, so "aes_gcm" is found and "AesGcm" gives
// nullopt. A new model must also be added to this list.
std::optional<CipherModel> cipher_model_from_display(std::string_view text) {
  for (auto m : {CipherModel::AesGcm, CipherModel::Chacha20Poly1305, CipherModel::Chacha20,
                 CipherModel::Xor, CipherModel::None}) {
    if (text == cipher_model_display(m)) return m;
  }
  return std::nullopt;
}

XorCipher::~XorCipher() {
  // OPENSSL_cleanse is used because a plain memset just before the object dies may be optimised
  // away. Each copy wipes its own key.
  OPENSSL_cleanse(key_.data(), key_.size());
}

void XorCipher::apply(EnginePacket& p) const {
  auto payload = p.payload();
  // The 32-byte key repeats over the payload: byte 33 uses key_[33 & 31], which is key_[1]. A
  // second pass with the same key restores the data, so both directions share this loop.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key_[i & 31];
}

Status XorCipher::encrypt(EnginePacket& p) const {
  p.set_encrypted(true);
  apply(p);
  return {};
}

Status XorCipher::decrypt(EnginePacket& p) const {
  // XOR carries no check of its own, so the flag alone tells whether there is something to undo;
  // applying the key to a clear packet would scramble it.
  if (!p.is_encrypted()) return fail(Error::other("not encrypt"));
  apply(p);
  p.set_encrypted(false);
  return {};
}

CipherModel Cipher::model() const {
  return std::visit(
      Overload{[](const AesGcmCipher&) { return CipherModel::AesGcm; },
               [](const ChaCha20Poly1305Cipher&) { return CipherModel::Chacha20Poly1305; },
               [](const ChaCha20Cipher&) { return CipherModel::Chacha20; },
               [](const XorCipher&) { return CipherModel::Xor; },
               [](const NoneCipher&) { return CipherModel::None; }},
      v_);
}

// XorCipher and NoneCipher have no finger() member, so they need their own lambdas for the visitor
// to compile.
bool Cipher::has_finger() const {
  return std::visit(
      Overload{[](const XorCipher&) { return false; }, [](const NoneCipher&) { return false; },
               [](const auto& c) { return c.finger().has_value(); }},
      v_);
}

// The span points into the cipher held by this object and ends with it.
std::span<const std::uint8_t> Cipher::key() const {
  return std::visit(Overload{[](const NoneCipher&) { return std::span<const std::uint8_t>(); },
                             [](const auto& c) { return c.key(); }},
                    v_);
}

std::size_t Cipher::tail_len() const {
  return std::visit(Overload{[](const AesGcmCipher&) -> std::size_t { return 32; },
                             [](const XorCipher&) -> std::size_t { return 0; },
                             [](const NoneCipher&) -> std::size_t { return 0; },
                             [](const auto& c) -> std::size_t { return c.tail_len(); }},
                    v_);
}

Status Cipher::encrypt(EnginePacket& p) const {
  // Without a key this succeeds and leaves the packet, its encrypted flag included, as it was.
  return std::visit(Overload{[](const NoneCipher&) -> Status { return {}; },
                             [&p](const auto& c) -> Status { return c.encrypt(p); }},
                    v_);
}

Status Cipher::decrypt(EnginePacket& p) const {
  return std::visit(Overload{[&p](const NoneCipher&) -> Status {
                               // A packet marked encrypted cannot be opened here, so it is refused
                               // rather than passed on as clear data.
                               if (p.is_encrypted()) return fail(Error::other("not key"));
                               return {};
                             },
                             [&p](const auto& c) -> Status { return c.decrypt(p); }},
                    v_);
}

Result<Cipher> cipher_new_password(CipherModel model, const std::optional<std::string>& password,
                                   const std::optional<std::string>& finger_token) {
  NonceCounterPtr counter;
  const bool chacha = model == CipherModel::Chacha20Poly1305 || model == CipherModel::Chacha20;
  // Random bytes are drawn only when a counter will be used. Otherwise the pointer stays null,
  // which the ChaCha20 ciphers take as random words.
  if (password && chacha && chacha_nonce_word() == ChaChaNonceWord::Counter) {
    counter = nonce_counter_new();
    if (!counter) return fail(Error::other("random source failed"));
  }
  return cipher_new_password(model, password, finger_token, std::move(counter));
}

Result<Cipher> cipher_new_password(CipherModel model, const std::optional<std::string>& password,
                                   const std::optional<std::string>& finger_token,
                                   NonceCounterPtr counter) {
  // Only a missing password gives the none cipher; an empty string goes on to the switch.
  if (!password) return Cipher::none();
  auto digest = sha256_digest(as_bytes(*password));
  std::optional<Finger> finger;
  if (finger_token) finger = finger_new(as_bytes(*finger_token));
  auto wrap = [](auto r) -> Result<Cipher> {
    if (!r) return fail(r.error());
    return Cipher(std::move(*r));
  };
  Result<Cipher> out = Cipher::none();
  switch (model) {
    case CipherModel::AesGcm: {
      // The size counts bytes, not characters: 7 bytes select digest bytes 0..15, 8 bytes select
      // all 32. The span views the digest, which must stay intact until make has run.
      auto key = password->size() < 8 ? std::span<const std::uint8_t>(digest).first(16)
                                      : std::span<const std::uint8_t>(digest);
      out = wrap(AesGcmCipher::make(key, std::move(finger)));
      break;
    }
    case CipherModel::Chacha20Poly1305:
      out = wrap(ChaCha20Poly1305Cipher::make(digest, std::move(finger), std::move(counter)));
      break;
    case CipherModel::Chacha20:
      out = wrap(ChaCha20Cipher::make(digest, std::move(finger), std::move(counter)));
      break;
    case CipherModel::Xor:
      // Tested before the password, so a finger token together with an empty password reports the
      // finger conflict.
      if (finger_token) {
        out = fail(Error::other("'finger' and 'xor' cannot be used simultaneously"));
      } else if (password->empty()) {
        out = fail(Error::invalid_data("'xor' needs a non-empty password"));
      } else {
        out = Cipher(XorCipher(xor_key_derive(as_bytes(*password))));
      }
      break;
    case CipherModel::None:
      break;
  }
  // The cases set `out` and break instead of returning, so every model and error reaches this
  // wipe.
  OPENSSL_cleanse(digest.data(), digest.size());
  return out;
}

// The key is used as given, without hashing; only the token is hashed, into the finger key.
Cipher cipher_new_server_key(const std::array<std::uint8_t, 32>& key, std::string_view token) {
  auto c = AesGcmCipher::make(key, finger_new(as_bytes(token)));
  // AES-256 key setup with a 32-byte key only fails when OpenSSL cannot allocate; a none cipher
  // would silently send in clear, so that is treated as fatal.
  if (!c) std::abort();
  return Cipher(std::move(*c));
}

}  // namespace wexo
