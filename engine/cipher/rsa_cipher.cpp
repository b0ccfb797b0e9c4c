/*
 * Loads an RSA public key and uses it to encrypt a packet's payload. Loading decodes the input,
 * encodes it again and derives key object, stored DER and fingerprint from that second encoding,
 * so the three describe the same bytes. Encryption appends random bytes and half a digest to the
 * payload, then encrypts all of it as a single RSA block behind the clear header. Work on the
 * input packet happens in its own buffer, while the result is a new one.
 */
#include "engine/cipher/rsa_cipher.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "engine/cipher/finger.h"
#include "engine/cipher/random.h"

namespace wexo {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// Strict decode: the whole input must be one SubjectPublicKeyInfo of algorithm rsaEncryption.
Result<evp::Pkey> decode_spki(std::span<const std::uint8_t> der, const char* context) {
  auto error = [&](const std::string& why) {
    return fail(Error::other(std::string(context) + " " + why));
  };
  // d2i_PUBKEY takes its length as a long, so this bound keeps the cast below from changing the
  // value.
  if (der.empty() || der.size() > LONG_MAX) return error("empty or oversized input");
  const unsigned char* p = der.data();
  evp::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return error(evp::last_error("not a SubjectPublicKeyInfo"));
  // d2i_PUBKEY moves p past what it parsed, so any other end position means extra input.
  if (p != der.data() + der.size()) return error("trailing bytes after the key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return error("not an rsaEncryption key");
  if (EVP_PKEY_get_bits(key.get()) > kRsaMaxModulusBits) {
    return error("modulus longer than 4096 bits");
  }
  return key;
}

Result<std::vector<std::uint8_t>> encode_spki(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return fail(Error::other("to_public_key_der error " + evp::last_error("i2d failed")));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  // i2d_PUBKEY advances the pointer it is given, hence a separate variable. The first call, with a
  // null output, only measured the size.
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != n) {
    return fail(Error::other("to_public_key_der error " + evp::last_error("i2d failed")));
  }
  return out;
}

// 2 <= e <= 2^33 - 1.
bool exponent_acceptable(EVP_PKEY* key) {
  // Must start as null so that OpenSSL allocates the number; the unique_ptr then owns it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) return false;
  std::unique_ptr<BIGNUM, BnFree> e(raw);
  // At most 33 bits means at most 2^33 - 1. The common exponent 65537 has 17 bits and passes.
  return BN_num_bits(e.get()) <= 33 && !BN_is_zero(e.get()) && !BN_is_one(e.get());
}

}  // namespace

RsaCipher::RsaCipher(const RsaCipher& o) : der_(o.der_), finger_(o.finger_) {
  if (o.key_) {
    // The extra reference is taken before key_ adopts the pointer, so each object releases one
    // reference of its own.
    EVP_PKEY_up_ref(o.key_.get());  // public keys are immutable: sharing the object is a copy
    key_.reset(o.key_.get());
  }
}

RsaCipher& RsaCipher::operator=(const RsaCipher& o) {
  if (this != &o) *this = RsaCipher(o);
  return *this;
}

Result<std::string> rsa_key_finger(std::span<const std::uint8_t> spki_der) {
  if (spki_der.empty()) return fail(Error::other("fingerprint_base64 error empty key"));
  auto digest = sha256_digest(spki_der);
  // 32 digest bytes make 11 groups of four characters, 44 in all, plus the terminating zero that
  // EVP_EncodeBlock writes.
  std::array<unsigned char, 45> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  if (n != 44) return fail(Error::other("fingerprint_base64 error base64 failed"));
  return std::string(reinterpret_cast<const char*>(b64.data()), 44);
}

Result<RsaCipher> rsa_cipher_new(std::span<const std::uint8_t> der) {
  auto key = decode_spki(der, "from_public_key_der failed");
  if (!key) return fail(key.error());
  auto again = encode_spki(key->get());
  if (!again) return fail(again.error());
  auto reread = decode_spki(*again, "from_der error");
  if (!reread) return fail(reread.error());
  // Hashes the re-encoded key, not the caller's bytes, and must run before that buffer is moved
  // into the result.
  auto finger = rsa_key_finger(*again);
  if (!finger) return fail(finger.error());
  RsaCipher out;
  out.key_ = std::move(*reread);
  out.der_ = std::move(*again);
  out.finger_ = std::move(*finger);
  return out;
}

Result<RsaPacket> rsa_encrypt(const RsaCipher& cipher, EnginePacket& packet) {
  const std::size_t u = packet.data_len();
  // The 32 tail bytes are written into the packet's own buffer, so the room must exist before the
  // length grows.
  if (packet.room() < kRsaTailLen) return fail(Error::other("too short"));
  if (u > 65535 - kSendRoom) return fail(Error::invalid_data("length overflow"));
  (void)packet.set_data_len(u + kRsaTailLen);
  const PacketNonce nonce = packet_nonce(packet.head());
  std::uint8_t* buf = packet.raw().data();
  if (!secure_random_bytes(std::span(buf + u, 16))) {
    return fail(Error::other("encrypt failed random generator failed"));
  }
  std::array<std::uint8_t, 32> digest{};
  {
    evp::MdCtx md(EVP_MD_CTX_new());
    unsigned int n = 0;
    // For a used length of 60 this hashes 48 payload bytes plus 16 random ones, then the nonce.
    // The random bytes must therefore already be in place.
    if (!md || EVP_DigestInit_ex(md.get(), evp::sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), buf + kHeaderLen, u + 16 - kHeaderLen) != 1 ||
        EVP_DigestUpdate(md.get(), nonce.data(), nonce.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest.data(), &n) != 1) {
      return fail(Error::other("encrypt failed " + evp::last_error("digest failed")));
    }
  }
  // Only the upper half of the digest travels. With the same used length of 60, the message to
  // encrypt is then 80 bytes.
  std::copy(digest.begin() + 16, digest.end(), buf + u + 16);
  const std::span<const std::uint8_t> m(buf + kHeaderLen, u + kRsaTailLen - kHeaderLen);

  EVP_PKEY* key = cipher.key();
  if (!key) return fail(Error::other("encrypt failed no key"));
  if (!exponent_acceptable(key))
    return fail(Error::other("encrypt failed public exponent out of range"));
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  // PKCS#1 v1.5 padding takes at least 11 bytes: a 2048-bit key has k = 256 and holds at most 245,
  // and an 80-byte message needs k of at least 91.
  if (m.size() + 11 > k) {
    return fail(Error::other("encrypt failed message too long: " + std::to_string(m.size()) +
                             " bytes for a " + std::to_string(k) + "-byte modulus"));
  }
  evp::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return fail(Error::other("encrypt failed " + evp::last_error("rsa setup failed")));
  }
  RsaPacket out;
  out.bytes.assign(kHeaderLen + k, 0);
  // Carries the available space into the call and the ciphertext length out of it.
  std::size_t out_len = k;
  if (EVP_PKEY_encrypt(ctx.get(), out.bytes.data() + kHeaderLen, &out_len, m.data(), m.size()) !=
      1) {
    return fail(Error::other("encrypt failed " + evp::last_error("rsa encryption failed")));
  }
  std::copy_n(buf, kHeaderLen, out.bytes.begin());
  out.bytes.resize(kHeaderLen + out_len);
  return out;
}

}  // namespace wexo
