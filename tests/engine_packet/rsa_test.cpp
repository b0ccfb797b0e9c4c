/*
 * Tests the RSA cipher against OpenSSL: parsing a public key and its fingerprint, the keys it
 * refuses, and the layout of an encrypted packet. The tests hold the private key, so they can
 * decrypt what rsa_encrypt returns and recompute the integrity tail themselves. A plain packet
 * needs 32 spare bytes after its payload, and its view must have the data length set to exclude
 * them before it is encrypted.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "engine/cipher/rsa_cipher.h"
#include "engine/proto/message.h"
#include "hex.h"

namespace wexo {
namespace {

// Owns the OpenSSL key and frees it on destruction. It must not be copied, as both copies would
// free the same pointer; generate therefore hands it out in a unique_ptr.
struct Key {
  EVP_PKEY* pkey = nullptr;
  std::vector<std::uint8_t> spki;
  ~Key() { EVP_PKEY_free(pkey); }
};

std::unique_ptr<Key> generate(unsigned bits) {
  auto k = std::make_unique<Key>();
  k->pkey = EVP_RSA_gen(bits);
  // The first i2d_PUBKEY call only returns the length. The second writes the DER and moves the
  // pointer it is given, so it gets a separate one.
  int n = i2d_PUBKEY(k->pkey, nullptr);
  k->spki.resize(static_cast<std::size_t>(n));
  unsigned char* p = k->spki.data();
  i2d_PUBKEY(k->pkey, &p);
  return k;
}

// Made once on first use and shared by the tests, because RSA key generation is slow.
const Key& key2048() {
  static auto k = generate(2048);
  return *k;
}

std::vector<std::uint8_t> rsa_decrypt(EVP_PKEY* key, std::span<const std::uint8_t> ct) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // With a null output the call reports an upper bound for the size; the second call sets the real
  // length, to which the result is cut.
  std::size_t n = 0;
  EVP_PKEY_decrypt(ctx, nullptr, &n, ct.data(), ct.size());
  std::vector<std::uint8_t> out(n);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &n, ct.data(), ct.size()), 1);
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Payload bytes count up from 0, followed by room zero bytes. The data length belongs to the view
// and is lost on return, so callers must set it again on their own view.
std::vector<std::uint8_t> secret_packet(std::size_t payload, std::size_t room) {
  std::vector<std::uint8_t> buf(kHeaderLen + payload + room, 0);
  auto p = *packet_new(buf);
  (void)p.set_data_len(kHeaderLen + payload);
  p.write_header(header_start::kSecretHandshakeRequest, kPlaceholderClient, kPlaceholderServer);
  for (std::size_t i = 0; i < payload; ++i) buf[kHeaderLen + i] = static_cast<std::uint8_t>(i);
  return buf;
}

TEST(Rsa, KeyParseAndFinger) {
  const Key& k = key2048();
  auto c = rsa_cipher_new(k.spki);
  ASSERT_TRUE(c) << c.error().message;
  // 32 digest bytes make 11 Base64 groups of 4 characters; the last group holds only 2 bytes,
  // hence the single '='.
  EXPECT_EQ(c->finger().size(), 44u);
  EXPECT_EQ(c->finger().back(), '=');
  // Finger = Base64(SHA-256(SubjectPublicKeyInfo DER)).
  std::array<unsigned char, 32> d{};
  unsigned n = 0;
  EVP_Digest(k.spki.data(), k.spki.size(), d.data(), &n, EVP_sha256(), nullptr);
  // 44 characters and the terminating NUL that EVP_EncodeBlock adds.
  std::array<unsigned char, 45> b64{};
  EVP_EncodeBlock(b64.data(), d.data(), 32);
  EXPECT_EQ(c->finger(), std::string(reinterpret_cast<char*>(b64.data())));
  EXPECT_EQ(*rsa_key_finger(k.spki), c->finger());
  RsaCipher copy = *c;
  EXPECT_EQ(copy.finger(), c->finger());
}

TEST(Rsa, RefusedKeys) {
  const Key& k = key2048();
  auto trailing = k.spki;
  trailing.push_back(0);
  auto ec = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::vector<std::uint8_t> ec_der(static_cast<std::size_t>(i2d_PUBKEY(ec.get(), nullptr)));
  unsigned char* p = ec_der.data();
  i2d_PUBKEY(ec.get(), &p);
  // In order: no input, an empty SEQUENCE, a valid key with one byte too many, a valid key of
  // another type, and a key cut short by one byte.
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      test::hex("30 00"),
      trailing,
      ec_der,
      std::vector<std::uint8_t>(k.spki.begin(), k.spki.end() - 1),
  };
  for (const auto& der : bad) {
    auto r = rsa_cipher_new(der);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    // rfind from position 0 tests for a prefix, so the rest of the message is free to vary.
    EXPECT_EQ(r.error().message.rfind("from_public_key_der failed ", 0), 0u) << r.error().message;
  }
}

// A public key built from a given modulus (no key generation, which is slow for big keys).
std::vector<std::uint8_t> spki_with_modulus_bits(int bits) {
  BIGNUM* n = BN_new();
  // Setting the top bit fixes the exact length and bit 0 makes the number odd. The result is no
  // real RSA modulus, so the key serves only for testing the parser.
  BN_set_bit(n, bits - 1);
  BN_set_bit(n, 0);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder refers to n and e until this call, so they are freed only at the end.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_PUBKEY(key, nullptr)));
  unsigned char* p = der.data();
  i2d_PUBKEY(key, &p);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  return der;
}

TEST(Rsa, ModulusAbove4096BitsIsRefused) {
  auto r = rsa_cipher_new(spki_with_modulus_bits(4097));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("from_public_key_der failed ", 0), 0u);
  EXPECT_TRUE(rsa_cipher_new(spki_with_modulus_bits(4096)));
}

// A 2048-bit key takes 256 bytes, of which PKCS #1 padding needs at least 11. That leaves 245, and
// less the 32-byte tail 213, the largest payload. The 65464 row also exceeds this but must report
// the length overflow, so that check comes before the encryption.
TEST(Rsa, EncryptLayoutAndLimits) {
  const Key& k = key2048();
  auto c = *rsa_cipher_new(k.spki);
  struct Case {
    std::size_t payload, room;
    const char* error;
  } cases[] = {
      {213, 32, nullptr}, {214, 32, "encrypt failed"},    {10, 31, "too short"},
      {0, 32, nullptr},   {65464, 32, "length overflow"},
  };
  for (const auto& t : cases) {
    auto buf = secret_packet(t.payload, t.room);
    // A copy from before the call, so the comparison below does not depend on what rsa_encrypt
    // does to buf.
    auto plain = buf;
    auto view = *packet_new(buf);
    (void)view.set_data_len(kHeaderLen + t.payload);
    auto r = rsa_encrypt(c, view);
    if (t.error) {
      ASSERT_FALSE(r) << t.payload;
      EXPECT_EQ(r.error().message.rfind(t.error, 0), 0u) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << t.payload << ": " << r.error().message;
    // 12 header bytes, which stay readable, and one 256-byte RSA block.
    ASSERT_EQ(r->bytes.size(), 268u);
    EXPECT_EQ(test::to_hex(std::span(r->bytes).first(12)), "42 01 07 FF 00 00 00 02 00 00 00 01");
    auto m = rsa_decrypt(k.pkey, std::span(r->bytes).subspan(12));
    ASSERT_EQ(m.size(), t.payload + 32);
    EXPECT_TRUE(
        std::equal(m.begin(), m.begin() + static_cast<long>(t.payload), plain.begin() + 12));
    // Tail: 16 random bytes, then SHA-256(payload | random | nonce) bytes 16..31.
    std::vector<std::uint8_t> in(m.begin(), m.begin() + static_cast<long>(t.payload + 16));
    // The first ten bytes repeat the header: source, destination, protocol 01 and sub type 07.
    // This ties the tail to the header, which is not encrypted itself.
    auto nonce = test::hex("00 00 00 02 00 00 00 01 01 07 01 0F");
    in.insert(in.end(), nonce.begin(), nonce.end());
    std::array<unsigned char, 32> d{};
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha256(), nullptr);
    EXPECT_TRUE(std::equal(d.begin() + 16, d.end(), m.begin() + static_cast<long>(t.payload + 16)));
  }
  auto a = secret_packet(20, 32), b = secret_packet(20, 32);
  auto va = *packet_new(a), vb = *packet_new(b);
  (void)va.set_data_len(32);
  (void)vb.set_data_len(32);
  // Equal packets must give different output, since both the 16 tail bytes and the PKCS #1 padding
  // are random.
  EXPECT_NE(rsa_encrypt(c, va)->bytes, rsa_encrypt(c, vb)->bytes);
}

TEST(Rsa, SecretHandshakeRequestRoundTrip) {
  const Key& k = key2048();
  auto c = *rsa_cipher_new(k.spki);
  SecretHandshakeRequest req;
  req.token = "network-token";
  req.key.assign(32, 0x5A);
  auto body = *write_secret_handshake_request(req);
  // The last 32 bytes are the room for the tail. The data length must be set without them before
  // set_payload, which accepts only a body of exactly that size.
  std::vector<std::uint8_t> buf(kHeaderLen + body.size() + 32, 0);
  auto view = *packet_new(buf);
  (void)view.set_data_len(kHeaderLen + body.size());
  view.write_header(header_start::kSecretHandshakeRequest, kPlaceholderClient, kPlaceholderServer);
  ASSERT_TRUE(view.set_payload(body));
  auto r = rsa_encrypt(c, view);
  ASSERT_TRUE(r);
  auto m = rsa_decrypt(k.pkey, std::span(r->bytes).subspan(12));
  // The tail is cut off first; the decoder would otherwise read it as further fields.
  auto back = SecretHandshakeRequest::decode(std::span(m).first(m.size() - 32));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, req);
}

}  // namespace
}  // namespace wexo
