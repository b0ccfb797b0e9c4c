/*
 * Seals and opens packet payloads in place with AES-GCM, using a nonce derived from the packet
 * header. Sealing adds a fixed tail: with a finger the payload becomes data, random bytes, tag,
 * finger; without one it is data, filler, random bytes, tag. The key is loaded once into two
 * contexts, one per direction, and a packet only loads its nonce. That changes the context even
 * though the methods are const, so two threads must not run the same method on one object at once.
 */
#include "engine/cipher/aes_gcm_cipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "engine/cipher/cipher_log.h"
#include "engine/cipher/random.h"
#include "engine/protocol/body.h"

namespace wexo {

namespace {
constexpr const char* kLogTarget = "wexo::cipher::aes_gcm::aes_gcm_cipher";

// The null IV loads the key alone; encrypt and decrypt later pass only a nonce, which keeps this
// key. No IV length is set, so GCM's default of 12 nonce bytes applies.
evp::CipherCtx keyed(const EVP_CIPHER* c, std::span<const std::uint8_t> key, bool enc) {
  evp::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int ok = enc ? EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), nullptr)
               : EVP_DecryptInit_ex(ctx.get(), c, nullptr, key.data(), nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}
}  // namespace

Result<AesGcmCipher> AesGcmCipher::make(std::span<const std::uint8_t> key,
                                        std::optional<Finger> finger) {
  // OpenSSL reads as many key bytes as the cipher needs, whatever the span holds, so the size is
  // checked first: 16 selects AES-128, 32 AES-256, and 24 is refused.
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_gcm()
                        : key.size() == 32 ? EVP_aes_256_gcm()
                                           : nullptr;
  if (!c) return fail(Error::invalid_data("aes_gcm key length " + std::to_string(key.size())));
  AesGcmCipher out;
  std::copy(key.begin(), key.end(), out.key_.begin());
  out.key_len_ = key.size();
  out.finger_ = std::move(finger);
  out.enc_ = keyed(c, key, true);
  out.dec_ = keyed(c, key, false);
  if (!out.enc_ || !out.dec_)
    return fail(Error::other(evp::last_error("aes_gcm key setup failed")));
  return out;
}

AesGcmCipher::AesGcmCipher(const AesGcmCipher& o)
    : key_(o.key_),
      key_len_(o.key_len_),
      finger_(o.finger_),
      enc_(evp::copy(o.enc_)),
      dec_(evp::copy(o.dec_)) {}

AesGcmCipher& AesGcmCipher::operator=(const AesGcmCipher& o) {
  // The temporary has to bind to a move assignment; without one this line would call itself
  // endlessly.
  if (this != &o) *this = AesGcmCipher(o);
  return *this;
}

AesGcmCipher::~AesGcmCipher() {
  // A plain fill just before destruction could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_.data(), key_.size());
}

Status AesGcmCipher::encrypt(EnginePacket& p) const {
  using namespace body;
  if (p.room() < SecretBody::kTail) return fail(Error::other("too short"));
  const PacketNonce nonce = packet_nonce(p.head());
  const std::size_t d = p.data_len() - kHeaderLen;
  (void)p.set_data_len(p.data_len() + SecretBody::kTail);
  if (d + SecretBody::kTail > kMaxSecretBody) {
    return fail(Error::invalid_data("SecretBody length overflow"));
  }
  std::uint8_t* payload = p.raw().data() + kHeaderLen;
  std::size_t random_at = d;
  if (!finger_) {
    // The filler is zeroed so no stale buffer contents go on the wire; receivers ignore it.
    std::fill_n(payload + d, SecretBody::kFillerLen, 0);
    random_at = d + SecretBody::kFillerLen;
  }
  if (!thread_random_bytes(std::span(payload + random_at, kRandomLen))) {
    return fail(Error::other("加密失败:random generator failed"));
  }
  const std::size_t region = random_at + kRandomLen;
  EVP_CIPHER_CTX* c = enc_.get();
  int n = 0;
  // GCM output is as long as its input, so sealing in place is possible. The tag exists only after
  // the final step and goes right behind the ciphertext.
  if (!c || EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(c, payload, &n, payload, static_cast<int>(region)) != 1 ||
      EVP_EncryptFinal_ex(c, payload + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, payload + region) != 1) {
    return fail(Error::other("加密失败:" + evp::last_error("aes-gcm seal failed")));
  }
  // The finger covers ciphertext and tag, so it comes last. For 100 data bytes it is computed over
  // bytes 0 to 119 and written from 120.
  if (finger_) {
    FingerBytes f = finger_->compute(nonce, std::span(payload, d + 20));
    std::copy(f.begin(), f.end(), payload + d + 20);
  }
  p.set_encrypted(true);
  return {};
}

Status AesGcmCipher::decrypt(EnginePacket& p) const {
  using namespace body;
  if (!p.is_encrypted()) return fail(Error::other("not encrypt"));
  const std::size_t len = p.data_len() - kHeaderLen;
  if (len < SecretBody::kTail) {
    cipher_log(CipherLogLevel::Error, kLogTarget, "数据异常,长度小于32");
    return fail(Error::other("data err"));
  }
  if (len > kMaxSecretBody) return fail(Error::invalid_data("SecretBody length overflow"));
  const PacketNonce nonce = packet_nonce(p.head());
  std::uint8_t* payload = p.raw().data() + kHeaderLen;
  std::size_t tag_end = len;
  // Checking the finger first rejects a bad packet before its payload is changed.
  if (finger_) {
    tag_end = len - kFingerLen;
    if (!finger_->matches(nonce, std::span(payload, tag_end),
                          std::span(payload + tag_end, kFingerLen))) {
      return fail(Error::other("finger err"));
    }
  }
  const std::size_t ct_len = tag_end - kTagLen;
  EVP_CIPHER_CTX* c = dec_.get();
  int n = 0;
  // The update overwrites the payload with plaintext that counts as genuine only once the final
  // step accepts the tag.
  if (!c || EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, payload + ct_len) != 1 ||
      EVP_DecryptUpdate(c, payload, &n, payload, static_cast<int>(ct_len)) != 1) {
    return fail(Error::other("解密失败:" + evp::last_error("aes-gcm open failed")));
  }
  if (EVP_DecryptFinal_ex(c, payload + n, &n) != 1) {
    // The tag did not match: run the same keystream over the bytes again, which gives back the
    // ciphertext, so a failed packet is left exactly as it arrived.
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(c, payload, &n, payload, static_cast<int>(ct_len));
    return fail(Error::other("解密失败:tag mismatch"));
  }
  p.set_encrypted(false);
  (void)p.set_data_len(p.data_len() - SecretBody::kTail);
  return {};
}

}  // namespace wexo
