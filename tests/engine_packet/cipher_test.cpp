/*
 * Checks how packets are sealed and opened in place with AES-GCM, ChaCha20-Poly1305, plain
 * ChaCha20 and XOR, with and without a finger. Buf supplies a packet with free room behind it and
 * kModels lists the combinations, so many tests loop over that table, encrypt, alter bytes and
 * decrypt. Others rebuild nonce, tag and finger with direct OpenSSL calls, which catches an
 * encrypt and a decrypt that are wrong in the same way. The last group follows the four nonce
 * bytes that ChaCha20 packets take from a counter or a random word. Log texts arrive through a
 * global sink that a test sets before use and clears afterwards.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/cipher/cipher.h"
#include "engine/cipher/cipher_log.h"
#include "engine/cipher/xor.h"
#include "engine/protocol/body.h"
#include "hex.h"

namespace wexo {
namespace {

// The span borrows the string's storage. A temporary made from a literal lives until the end of
// the full expression, so the result may be passed straight to a call but not kept.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A data packet with `d` payload bytes and `room` free bytes behind it.
struct Buf {
  // Declared before `view`, which is built over this storage; the order of the two members
  // matters. Copying a Buf would leave the copy's view on the original's bytes. The 0xCC fill
  // makes it visible when sealing leaves old buffer content in its tail.
  std::vector<std::uint8_t> bytes;
  EnginePacket view;
  Buf(std::size_t d, std::size_t room = kSendRoom)
      : bytes(kHeaderLen + d + room, 0xCC), view(*packet_new(bytes)) {
    (void)view.set_data_len(kHeaderLen + d);
    view.write_header(header_start::kIpv4Data, ipv4(203, 0, 113, 2), ipv4(203, 0, 113, 3));
    // Gives a repeatable pattern that wraps at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3.
    for (std::size_t i = 0; i < d; ++i) bytes[kHeaderLen + i] = static_cast<std::uint8_t>(i * 7);
  }
  // Returns a copy, so a snapshot taken before an in-place encrypt or decrypt keeps the old bytes
  // for comparison.
  std::vector<std::uint8_t> used() const {
    return {bytes.begin(), bytes.begin() + static_cast<long>(view.data_len())};
  }
};

struct Model {
  const char* name;
  CipherModel model;
  bool finger;
  // Bytes that sealing adds behind the data. AES-GCM has 12 filler, 4 word and 16 tag bytes, or 4
  // word, 16 tag and 12 finger bytes: 32 both ways. ChaCha20-Poly1305 has 16 tag and 4 word bytes,
  // 20, or 32 with the finger. Plain ChaCha20 has the word alone, 4, or 16 with the finger.
  std::size_t tail;
};

const Model kModels[] = {
    {"aes_gcm", CipherModel::AesGcm, false, 32},
    {"aes_gcm+finger", CipherModel::AesGcm, true, 32},
    {"chacha20_poly1305", CipherModel::Chacha20Poly1305, false, 20},
    {"chacha20_poly1305+finger", CipherModel::Chacha20Poly1305, true, 32},
    {"chacha20", CipherModel::Chacha20, false, 4},
    {"chacha20+finger", CipherModel::Chacha20, true, 16},
    {"xor", CipherModel::Xor, false, 0},
};

// The default password has 13 bytes, enough for a 32-byte AES key (see PasswordKeys), which the
// direct AES-256 reading in LayoutsReadIndependently relies on. The token "net-token" is the one
// finger_of hashes.
Cipher make(const Model& m, const std::string& password = "long password") {
  auto c = cipher_new_password(m.model, password,
                               m.finger ? std::optional<std::string>("net-token") : std::nullopt);
  EXPECT_TRUE(c) << m.name;
  return *c;
}

TEST(Cipher, RoundTripPerModelAndFinger) {
  for (const auto& m : kModels) {
    Cipher c = make(m);
    EXPECT_EQ(c.model(), m.model);
    EXPECT_EQ(c.has_finger(), m.finger);
    EXPECT_EQ(c.tail_len(), m.tail) << m.name;
    for (std::size_t d : {0u, 1u, 100u, 1400u}) {
      Buf b(d);
      auto plain = b.used();
      ASSERT_TRUE(encrypt_ipv4(c, b.view)) << m.name << " " << d;
      EXPECT_EQ(b.view.data_len(), kHeaderLen + d + m.tail) << m.name;
      EXPECT_EQ(b.bytes[0], 0x82) << m.name;
      if (d > 0) {
        EXPECT_NE(b.used(), plain) << m.name;
      }
      Cipher copy = cipher_clone(c);  // an independent copy decrypts what the original sealed
      ASSERT_TRUE(decrypt_ipv4(copy, b.view)) << m.name << " " << d;
      // The snapshot has the encrypted flag clear and the short length, so equality also shows
      // that opening clears the flag and removes the tail.
      EXPECT_EQ(b.used(), plain) << m.name << " " << d;
    }
  }
}

TEST(Cipher, SamePacketTwiceGivesDifferentBytes) {
  for (const auto& m : kModels) {
    // XOR mixes in nothing that varies per packet: the same data under the same key gives the same
    // bytes, so it has no place in this test.
    if (m.model == CipherModel::Xor) continue;
    Cipher c = make(m);
    Buf a(64), b(64);
    ASSERT_TRUE(encrypt_ipv4(c, a.view));
    ASSERT_TRUE(encrypt_ipv4(c, b.view));
    EXPECT_NE(a.used(), b.used()) << m.name;
  }
}

// Flips one bit after encryption and checks whether decryption still succeeds with the plain
// bytes back.
TEST(Cipher, TamperTable) {
  struct Flip {
    const char* what;
    std::size_t byte;  // packet offset; payload offsets are counted from the end when negative
    std::uint8_t mask;
    // True when the flipped bits feed packet_nonce. Byte 0 contributes only its 0x40 bit and byte
    // 3 only its upper half, so a lowered remaining TTL leaves the nonce, and with it the
    // decryption, unchanged.
    bool in_nonce;
  };
  const Flip header_flips[] = {
      {"version", 0, 0x01, false},       {"flag 0x20", 0, 0x20, false},
      {"remaining ttl", 3, 0x01, false}, {"flag 0x40", 0, 0x40, true},
      {"protocol", 1, 0x01, true},       {"sub-type", 2, 0x01, true},
      {"initial ttl", 3, 0x10, true},    {"source", 5, 0x01, true},
      {"destination", 11, 0x80, true},
  };
  for (const auto& m : kModels) {
    if (m.model == CipherModel::Xor) continue;
    Cipher c = make(m);
    for (const auto& f : header_flips) {
      Buf b(40);
      auto plain = b.used();
      ASSERT_TRUE(encrypt_ipv4(c, b.view));
      b.bytes[f.byte] ^= f.mask;
      auto st = decrypt_ipv4(c, b.view);
      std::string label = std::string(m.name) + " / " + f.what;
      // These header bits are outside the nonce and outside the tag and finger, so the packet
      // opens with the flipped bit still in place. The expected bytes therefore get the same flip.
      if (!f.in_nonce) {
        ASSERT_TRUE(st) << label << ": " << st.error().message;
        plain[f.byte] ^= f.mask;
        if (f.byte == 0) plain[0] &= ~kFlagEncrypted;
        EXPECT_EQ(b.used(), plain) << label;
      } else if (m.model == CipherModel::Chacha20 && !m.finger) {
        // Plain ChaCha20 has no check: it decrypts to wrong bytes.
        ASSERT_TRUE(st) << label;
        auto got = b.used();
        // The comparison starts at byte 12 because the flipped header would make the packets
        // differ in any case; only the payload shows that a wrong key stream was used.
        EXPECT_FALSE(std::equal(got.begin() + 12, got.end(), plain.begin() + 12)) << label;
      } else {
        ASSERT_FALSE(st) << label;
      }
    }
    // Every payload byte of an AEAD or fingered packet is covered.
    if (m.model == CipherModel::Chacha20 && !m.finger) continue;
    // Walks the 40 data bytes and then the whole tail, one fresh packet per position, so no flip
    // can hide an earlier one.
    for (std::size_t at = 0; at < 40 + m.tail; ++at) {
      Buf b(40);
      ASSERT_TRUE(encrypt_ipv4(c, b.view));
      // The ChaCha20-Poly1305 random word enters the nonce; the AES-GCM filler and random word
      // are GCM plaintext: no payload byte can change unnoticed.
      b.bytes[kHeaderLen + at] ^= 0x01;
      auto tampered = b.used();
      auto st = decrypt_ipv4(c, b.view);
      // With 40 data bytes the word stands at positions 40 to 43 and the finger at 44 to 55, so
      // the exception spans exactly the four word bytes.
      if (m.model == CipherModel::Chacha20 && at >= 40 && at < 44) {
        // The ChaCha20 finger does not cover the random word: the packet decrypts, to wrong
        // bytes. Peers rely on this layout, so it stays.
        EXPECT_TRUE(st) << m.name << " random word byte " << at;
        continue;
      }
      ASSERT_FALSE(st) << m.name << " payload byte " << at;
      // used() depends on the stored length, so this covers the length as well as the bytes: a
      // failed open must neither cut the tail nor leave half-decrypted data.
      EXPECT_EQ(b.used(), tampered)
          << m.name << ": a failed decryption leaves the packet as it was";
      EXPECT_TRUE(b.view.is_encrypted());
    }
  }
}

// Offset 13 is the second payload byte and offset 4 the first source byte, which enters the nonce.
// With a finger the same flips report a finger error and not a tag mismatch, so the finger is
// checked before the AEAD tag. Callers and logs see these exact texts.
TEST(Cipher, TamperErrorTexts) {
  struct Case {
    Model m;
    std::size_t flip;  // packet offset
    const char* error;
  } cases[] = {
      {kModels[0], 13, "解密失败:tag mismatch"},
      {kModels[0], 4, "解密失败:tag mismatch"},
      {kModels[1], 13, "finger err"},
      {kModels[1], 4, "finger err"},
      {kModels[1], kHeaderLen + 40 + 31, "finger err"},  // the finger itself
      {kModels[2], 13, "rs CHACHA20_POLY1305 decrypt_ipv4 tag mismatch"},
      {kModels[3], 13, "rs CHACHA20_POLY1305 finger err"},
      {kModels[5], 13, "ChaCha20 finger err"},
  };
  for (const auto& c : cases) {
    Cipher cipher = make(c.m);
    Buf b(40);
    ASSERT_TRUE(encrypt_ipv4(cipher, b.view));
    b.bytes[c.flip] ^= 0x02;
    auto st = decrypt_ipv4(cipher, b.view);
    ASSERT_FALSE(st) << c.m.name;
    EXPECT_EQ(st.error().message, c.error) << c.m.name;
  }
}

// A packet without the encrypted flag is refused by each model in the table. A cipher built
// without a password has model None, even with a token: it passes plain packets through both ways
// without setting the flag, and refuses one that claims to be encrypted.
TEST(Cipher, NotEncryptAndNotKey) {
  for (const auto& m : kModels) {
    Buf b(8);
    auto st = decrypt_ipv4(make(m), b.view);
    ASSERT_FALSE(st) << m.name;
    EXPECT_EQ(st.error().message, "not encrypt") << m.name;
  }
  auto none = cipher_new_password(CipherModel::AesGcm, std::nullopt, std::string("tok"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->model(), CipherModel::None);
  Buf b(8);
  auto plain = b.used();
  ASSERT_TRUE(encrypt_ipv4(*none, b.view));
  EXPECT_EQ(b.used(), plain);
  ASSERT_TRUE(decrypt_ipv4(*none, b.view));
  b.bytes[0] |= kFlagEncrypted;
  auto st = decrypt_ipv4(*none, b.view);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "not key");
}

// The nonce is header bytes 4 to 11, then bytes 1 and 2, then the 0x40 bit of byte 0 as 0 or 1,
// then the upper half of byte 3. In the first header 0x42 gives 01 and 0xFF gives 0F; in the
// second 0xA2 lacks the bit and gives 00, and 0x66 gives 06.
TEST(Cipher, PacketNonceGolden) {
  auto head = test::hex("42 01 07 FF 00 00 00 02 00 00 00 01");
  EXPECT_EQ(test::to_hex(packet_nonce(head)), "00 00 00 02 00 00 00 01 01 07 01 0F");
  auto data = test::hex("A2 04 04 66 CB 00 71 02 CB 00 71 03");
  EXPECT_EQ(test::to_hex(packet_nonce(data)), "CB 00 71 02 CB 00 71 03 04 04 00 06");
}

// For AES-GCM the key is the SHA-256 digest of the password, cut to 16 bytes when the password is
// shorter than 8 bytes. Length is counted in bytes, not characters: the three Chinese characters
// take nine UTF-8 bytes and get the full 32.
TEST(Cipher, PasswordKeys) {
  auto digest = [](const std::string& s) {
    std::array<std::uint8_t, 32> d{};
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
    return std::vector<std::uint8_t>(d.begin(), d.end());
  };
  struct Case {
    std::string password;
    std::size_t key_len;
  } cases[] = {{"1234567", 16}, {"12345678", 32}, {"三个字", 32}, {"", 16}};
  for (const auto& c : cases) {
    auto cipher = cipher_new_password(CipherModel::AesGcm, c.password, std::nullopt);
    ASSERT_TRUE(cipher);
    auto key = cipher_key(*cipher);
    auto d = digest(c.password);
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()),
              std::vector<std::uint8_t>(d.begin(), d.begin() + static_cast<long>(c.key_len)))
        << c.password;
  }
  // ChaCha20 takes only 256-bit keys, so the two-byte password still yields the whole digest where
  // AES-GCM would cut it.
  auto cc = cipher_new_password(CipherModel::Chacha20Poly1305, std::string("pw"), std::nullopt);
  EXPECT_EQ(std::vector<std::uint8_t>(cipher_key(*cc).begin(), cipher_key(*cc).end()),
            digest("pw"));
  std::array<std::uint8_t, 32> server_key{};
  // A server key is used as it comes, without hashing: the cipher must hand back these same 32
  // bytes.
  for (int i = 0; i < 32; ++i) server_key[i] = static_cast<std::uint8_t>(i);
  Cipher server = cipher_new_server_key(server_key, "tok");
  EXPECT_EQ(server.model(), CipherModel::AesGcm);
  EXPECT_TRUE(server.has_finger());
  EXPECT_TRUE(std::equal(server_key.begin(), server_key.end(), cipher_key(server).begin()));
}

TEST(Cipher, XorModel) {
  // A finger needs tail bytes and XOR adds none, so asking for both is an error at construction,
  // not a silently dropped finger.
  auto bad = cipher_new_password(CipherModel::Xor, std::string("pw"), std::string("tok"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "'finger' and 'xor' cannot be used simultaneously");
  EXPECT_FALSE(cipher_new_password(CipherModel::Xor, std::string(""), std::nullopt));

  // Passwords of 8, 1 and 63 bytes each derive exactly 32 key bytes. The expected values are fixed
  // because both ends of a connection must derive the same key from the same password.
  EXPECT_EQ(test::to_hex(xor_key_derive(bytes_of("password"))),
            "71 68 2D D5 1C 75 FF 61 5A B1 55 31 08 67 AF 1D 96 6D 19 75 44 2B F3 61 D2 31 55 31 "
            "08 67 AF 81");
  EXPECT_EQ(test::to_hex(xor_key_derive(bytes_of("x"))),
            "C3 AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC 7F AC "
            "7F AC 7F F7");
  EXPECT_EQ(test::to_hex(
                xor_key_derive(bytes_of("口令很长的一个密码abcdefghijklmnopqrstuvwxyz0123456789"))),
            "6A E7 11 6A D6 A1 DB 34 64 32 BA 4A B4 C9 61 F1 0F 40 9E A5 D2 90 B4 5B 19 0F F7 31 "
            "80 1F 1A 58");

  auto c = cipher_new_password(CipherModel::Xor, std::string("password"), std::nullopt);
  ASSERT_TRUE(c);
  // With nothing to mix, sealing still sets the flag and leaves the length at the bare header, so
  // the receiver can tell the packet went through the cipher.
  Buf empty(0);
  ASSERT_TRUE(encrypt_ipv4(*c, empty.view));
  EXPECT_EQ(empty.view.data_len(), 12u);
  EXPECT_EQ(empty.bytes[0], 0x82);
  // The key index starts at 0 at byte 12 and repeats every 32 bytes.
  Buf b(70);
  auto plain = b.used();
  ASSERT_TRUE(encrypt_ipv4(*c, b.view));
  auto key = xor_key_derive(bytes_of("password"));
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(b.bytes[12 + i], plain[12 + i] ^ key[i % 32]) << i;
  }
}

// Buffer limits and the length checks of each layout.
TEST(Cipher, AesGcmLimits) {
  Cipher c = make(kModels[0]);
  {
    // Sealing needs the full 32-byte tail free behind the data. One byte less is refused; exactly
    // 32 fills the buffer to its end, 12 + 32 = 44 bytes.
    Buf b(0, 31);
    auto st = encrypt_ipv4(c, b.view);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "too short");
    Buf ok(0, 32);
    ASSERT_TRUE(encrypt_ipv4(c, ok.view));
    EXPECT_EQ(ok.view.data_len(), ok.bytes.size());
    EXPECT_EQ(ok.view.data_len(), 44u);
    ASSERT_TRUE(decrypt_ipv4(c, ok.view));
    EXPECT_EQ(ok.view.data_len(), 12u);
  }
  {
    // The limit applies to data and tail together: 65463 + 32 = 65495 is accepted and 65496 is
    // refused. Each buffer has its 32 tail bytes free, so the refusal cannot come from missing
    // room.
    Buf b(65463, 32);
    ASSERT_TRUE(encrypt_ipv4(c, b.view));
    Buf over(65464, 32);
    auto st = encrypt_ipv4(c, over.view);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "SecretBody length overflow");
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  }
}

// Global because the sink is a plain function with no place for state. It has no lock, so the
// tests that install the sink encrypt and decrypt on one thread.
std::vector<std::string> g_log;
// Joins target and message with a space and drops the level, which is why expected log texts start
// with the target.
void capture(CipherLogLevel, std::string_view target, std::string_view message) {
  g_log.push_back(std::string(target) + " " + std::string(message));
}

// `p` counts the bytes behind the header, tail included, and the content is only Buf's pattern.
// ChaCha20-Poly1305 has two lower bounds: under 16 bytes there is no room for a tag, which gives
// "data err" and a log line; 16 to 19 bytes hold a tag but not the word, which gives the length
// error and no log.
TEST(Cipher, ReceivedLengthChecks) {
  set_cipher_log_sink(capture);
  struct Case {
    Model m;
    std::size_t p;
    const char* error;  // nullptr: decrypts (to an empty payload, for a well-formed tail)
    const char* log;
  } cases[] = {
      {kModels[0], 31, "data err", "wexo::cipher::aes_gcm::aes_gcm_cipher 数据异常,长度小于32"},
      {kModels[2], 15, "data err",
       "wexo::cipher::chacha20_poly1305::rs_chacha20_poly1305 数据异常,长度小于16"},
      {kModels[2], 16, "AEADSecretBody length overflow 16", nullptr},
      {kModels[2], 19, "AEADSecretBody length overflow 19", nullptr},
      {kModels[3], 31, "AEADSecretBody length overflow 31", nullptr},
      {kModels[4], 3, "IVSecretBody length overflow 3", nullptr},
      {kModels[4], 4, nullptr, nullptr},
      {kModels[5], 15, "IVSecretBody length overflow 15", nullptr},
      {kModels[0], 65496, "SecretBody length overflow", nullptr},
      {kModels[2], 65496, "AEADSecretBody length overflow 65496", nullptr},
  };
  for (const auto& c : cases) {
    g_log.clear();
    Buf b(c.p, 0);
    // Sets only the flag, without encrypting, so the packet passes the "not encrypt" check and
    // reaches the length checks.
    b.bytes[0] |= kFlagEncrypted;
    auto st = decrypt_ipv4(make(c.m), b.view);
    if (c.error) {
      ASSERT_FALSE(st) << c.m.name << " " << c.p;
      EXPECT_EQ(st.error().message, c.error);
    } else {
      ASSERT_TRUE(st) << c.m.name << " " << c.p;
      EXPECT_EQ(b.view.data_len(), 12u);
    }
    // Cases without a log text must stay silent; clearing g_log at the start of each round keeps
    // an earlier case's line from counting here.
    if (c.log) {
      EXPECT_EQ(g_log, std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(g_log.empty());
    }
  }
  set_cipher_log_sink(nullptr);
  // A well-formed tail alone decrypts to an empty payload.
  for (const auto& m : kModels) {
    Buf b(0);
    Cipher c = make(m);
    ASSERT_TRUE(encrypt_ipv4(c, b.view));
    EXPECT_EQ(b.view.data_len(), 12 + m.tail);
    ASSERT_TRUE(decrypt_ipv4(c, b.view)) << m.name;
    EXPECT_EQ(b.view.data_len(), 12u);
  }
}

TEST(Cipher, ChaChaLimits) {
  Cipher c = make(kModels[2]);
  // The same 65495-byte limit as for AES-GCM, with a 20-byte tail: 65475 + 20 fits and 65476 + 20
  // = 65496 does not.
  Buf ok(65475);
  ASSERT_TRUE(encrypt_ipv4(c, ok.view));
  Buf over(65476);
  auto st = encrypt_ipv4(c, over.view);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "AEADSecretBody length overflow 65496");
  // One byte short of the 20-byte tail. This model words the failure differently from AES-GCM's
  // "too short".
  Buf no_room(10, 19);
  auto room = encrypt_ipv4(c, no_room.view);
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().message, "data_len invalid");
}

// Independent reading of the layouts: decrypt with one-shot OpenSSL calls from the documented
// offsets, and recompute the finger from its definition.
std::vector<std::uint8_t> finger_of(const std::vector<std::uint8_t>& nonce_and_covered) {
  // The finger is the last 12 bytes of SHA-256 over nonce, covered bytes and the SHA-256 of the
  // token, in that order. The caller must put the nonce in front of the covered bytes.
  std::array<std::uint8_t, 32> key{};
  unsigned n = 0;
  EVP_Digest("net-token", 9, key.data(), &n, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> in(nonce_and_covered);
  in.insert(in.end(), key.begin(), key.end());
  std::array<std::uint8_t, 32> d{};
  EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha256(), nullptr);
  return {d.begin() + 20, d.end()};
}

// Returns the output even when the tag does not match, so `ok` must be checked before the bytes
// are used. The nonce must have 12 bytes, OpenSSL's default for both AEADs used here, since no
// other length is set.
std::vector<std::uint8_t> aead_open(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> ct,
                                    std::span<const std::uint8_t> tag, bool& ok) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(ct.size() + 16);
  int n = 0, m = 0;
  EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), static_cast<int>(ct.size()));
  // The expected tag has to be in the context before EVP_DecryptFinal_ex, because that call does
  // the comparison.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data()));
  ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

TEST(Cipher, LayoutsReadIndependently) {
  const std::size_t d = 20;
  for (const auto& m : kModels) {
    if (m.model == CipherModel::Xor) continue;
    Cipher c = make(m);
    Buf b(d);
    auto plain = b.used();
    ASSERT_TRUE(encrypt_ipv4(c, b.view));
    auto wire = b.used();
    std::vector<std::uint8_t> nonce(wire.begin() + 4, wire.begin() + 12);
    // The third added byte stands for the header's 0x40 bit, which these data packets do not set,
    // so a constant 0 is enough here.
    nonce.insert(nonce.end(), {wire[1], wire[2], 0, static_cast<std::uint8_t>(wire[3] >> 4)});
    std::span<const std::uint8_t> pay(wire.data() + 12, wire.size() - 12);
    auto key = cipher_key(c);
    bool ok = false;
    std::vector<std::uint8_t> covered;
    if (m.model == CipherModel::AesGcm) {
      // The GCM plaintext is more than the data: with d = 20 it is 36 bytes without a finger
      // (data, 12 filler, 4 word) and 24 with one (data, word). The tag follows directly.
      std::size_t region = m.finger ? d + 4 : d + 16;
      auto out =
          aead_open(EVP_aes_256_gcm(), key, nonce, pay.first(region), pay.subspan(region, 16), ok);
      ASSERT_TRUE(ok) << m.name;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + d, plain.begin() + 12)) << m.name;
      if (!m.finger) {
        // The filler goes out as zeros, whatever the buffer held (0xCC here).
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + d, out.begin() + d + 12),
                  std::vector<std::uint8_t>(12, 0));
      }
      // The fingered layout has d + 4 bytes of ciphertext and 16 of tag, so the finger covers d +
      // 20 bytes, everything ahead of itself.
      covered.assign(pay.begin(), pay.begin() + static_cast<long>(d + 20));
    } else {
      std::vector<std::uint8_t> n2(nonce);
      // The word follows the tag in ChaCha20-Poly1305 and the data in plain ChaCha20. It is sent
      // in the clear because the receiver must XOR it into nonce bytes 8 to 11 before it can
      // decrypt.
      std::size_t word_at = m.model == CipherModel::Chacha20Poly1305 ? d + 16 : d;
      for (int i = 0; i < 4; ++i) n2[8 + i] ^= pay[word_at + i];
      if (m.model == CipherModel::Chacha20Poly1305) {
        auto out =
            aead_open(EVP_chacha20_poly1305(), key, n2, pay.first(d), pay.subspan(d, 16), ok);
        ASSERT_TRUE(ok) << m.name;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + 12)) << m.name;
        covered.assign(pay.begin(), pay.begin() + static_cast<long>(d + 16));
      } else {
        // OpenSSL's ChaCha20 takes a 16-byte IV: a 4-byte block counter, here starting at 0, then
        // the 12-byte nonce.
        std::vector<std::uint8_t> iv(4, 0);
        iv.insert(iv.end(), n2.begin(), n2.end());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::vector<std::uint8_t> out(d);
        int n = 0;
        // ChaCha20 only XORs a key stream over the data, so the encrypt call decrypts as well.
        EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &n, pay.data(), static_cast<int>(d));
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + 12)) << m.name;
        covered.assign(pay.begin(), pay.begin() + static_cast<long>(d));
      }
    }
    if (m.finger) {
      // This is the nonce from the header, before the word is mixed in. With the word also left
      // out of `covered`, the ChaCha20 finger cannot notice a changed word.
      std::vector<std::uint8_t> in(nonce);
      in.insert(in.end(), covered.begin(), covered.end());
      EXPECT_EQ(test::to_hex(finger_of(in)), test::to_hex(pay.last(12))) << m.name;
    }
  }
}

// The sender and receiver take one of two implementations of ChaCha20-Poly1305 by the packet's
// length. On both sides of that split, and at it, a packet must read independently and a
// failed open must leave the packet as it arrived.
TEST(Cipher, ChaCha20Poly1305OnBothSidesOfTheImplementationSplit) {
  for (bool finger : {false, true}) {
    const Model m{finger ? "chacha20_poly1305+finger" : "chacha20_poly1305",
                  CipherModel::Chacha20Poly1305, finger, finger ? 32u : 20u};
    Cipher c = make(m);
    const auto key = cipher_key(c);
    // 511, 512 and 513 sit around the length where the implementation changes. 0 and 1 are the
    // smallest payloads, and 63 stops one byte short of a ChaCha20 block.
    for (std::size_t d : {0u, 1u, 63u, 511u, 512u, 513u, 1400u, 4000u}) {
      const std::string label = std::string(m.name) + " " + std::to_string(d);
      Buf b(d);
      auto plain = b.used();
      ASSERT_TRUE(encrypt_ipv4(c, b.view)) << label;
      auto wire = b.used();
      std::vector<std::uint8_t> nonce(wire.begin() + 4, wire.begin() + 12);
      nonce.insert(nonce.end(), {wire[1], wire[2], 0, static_cast<std::uint8_t>(wire[3] >> 4)});
      std::span<const std::uint8_t> pay(wire.data() + 12, wire.size() - 12);
      for (int i = 0; i < 4; ++i) nonce[8 + i] ^= pay[d + 16 + i];
      bool ok = false;
      auto out =
          aead_open(EVP_chacha20_poly1305(), key, nonce, pay.first(d), pay.subspan(d, 16), ok);
      ASSERT_TRUE(ok) << label;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + 12)) << label;

      // A flipped bit at the data's first and last byte and in the tag.
      std::vector<std::size_t> flips{d, d + 15};
      if (d > 0) flips.insert(flips.end(), {0, d - 1});
      for (std::size_t at : flips) {
        Cipher receiver = cipher_clone(c);
        Buf t(d);
        std::copy(wire.begin(), wire.end(), t.bytes.begin());
        ASSERT_TRUE(t.view.set_data_len(wire.size()));
        t.bytes[kHeaderLen + at] ^= 0x01;
        auto tampered = t.used();
        EXPECT_FALSE(decrypt_ipv4(receiver, t.view)) << label << " byte " << at;
        EXPECT_EQ(t.used(), tampered)
            << label << " byte " << at << ": the packet must stay as it arrived";
        // Flips the bit back in the same buffer and opens it with the same receiver, which shows
        // that the failed attempt left no trace in the packet or the cipher.
        t.bytes[kHeaderLen + at] ^= 0x01;
        ASSERT_TRUE(decrypt_ipv4(receiver, t.view)) << label << " byte " << at << " restored";
        EXPECT_EQ(t.used(), plain) << label;
      }
    }
  }
}

// ---- ChaCha20 nonce words ----

struct ChaChaModel {
  const char* name;
  CipherModel model;
  bool finger;
  // Without a finger the word is the last four bytes. With one, the 12 finger bytes follow it, so
  // it starts 16 from the end.
  std::size_t word_from_end;  // where the word stands, counted back from the payload's end
};
const ChaChaModel kChaCha[] = {
    {"chacha20_poly1305", CipherModel::Chacha20Poly1305, false, 4},
    {"chacha20_poly1305+finger", CipherModel::Chacha20Poly1305, true, 16},
    {"chacha20", CipherModel::Chacha20, false, 4},
    {"chacha20+finger", CipherModel::Chacha20, true, 16},
};

std::optional<std::string> token_for(bool finger) {
  return finger ? std::optional<std::string>("net-token") : std::nullopt;
}

// Nonce bytes 8..11 of a sealed packet as a receiver forms them: packet_nonce from the header,
// XORed with the word read from the payload.
std::uint32_t wire_nonce_tail(std::span<const std::uint8_t> wire, std::size_t word_from_end) {
  const PacketNonce n = packet_nonce(wire.first(kHeaderLen));
  const std::uint8_t* word = wire.data() + wire.size() - word_from_end;
  std::uint32_t v = 0;
  // Puts the first byte highest, so the result can be compared with a counter value as a number. A
  // header part of 04 04 00 06 and the word 9A 3C 5E 71 give 0x9E385E77.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(n[8 + i] ^ word[i]);
  return v;
}

// Every packet kind the engine seals with the client cipher towards one peer.
constexpr HeaderStart kPeerKinds[] = {
    header_start::kIpv4Data,      header_start::kPing,
    header_start::kPong,          header_start::kPunchRequest,
    header_start::kPunchResponse, header_start::kPeerTurnPunch,
    header_start::kWireGuardIpv4, header_start::kBroadcastExcept,
};

// The engine builds one client cipher and hands copies to its adapter session, receive
// handlers, maintenance tasks and punch workers, which send from their own threads. A million
// packets from all of them to one destination, of every kind, must carry a million nonces.
TEST(ChaChaNonce, AMillionPacketsToOneDestinationCarryDistinctNonces) {
  constexpr std::size_t kThreads = 6;
  // Rounded up so that the total does not fall below a million: 166,667 packets in each of six
  // threads make 1,000,002.
  constexpr std::size_t kPerThread = 1'000'000 / kThreads + 1;
  for (const auto& m : {kChaCha[0], kChaCha[3]}) {
    auto built = cipher_new_password(m.model, std::string("long password"), token_for(m.finger));
    ASSERT_TRUE(built) << m.name;
    const Cipher engine_cipher = *built;
    // Sized before the threads start, so each one writes to its own inner vector and the outer one
    // is not reallocated under them.
    std::vector<std::vector<std::uint32_t>> seen(kThreads);
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < kThreads; ++t) {
      // The clone is made on the main thread and then moved into the sender. The clones must draw
      // from one shared counter; with a counter each, all six would run through their own sequence
      // and could repeat nonces.
      senders.emplace_back([&, t, copy = cipher_clone(engine_cipher)] {
        std::vector<std::uint8_t> buf(kHeaderLen + 8 + kSendRoom);
        auto& out = seen[t];
        out.reserve(kPerThread);
        for (std::size_t i = 0; i < kPerThread; ++i) {
          auto view = *packet_new(buf);
          (void)view.set_data_len(kHeaderLen + 8);
          // The kinds differ in the header bytes that feed nonce bytes 8 to 11, so mixing them
          // shows that a kind's header cannot turn two different words into the same nonce. Adding
          // `t` puts the threads out of step with each other.
          view.write_header(kPeerKinds[(i + t) % std::size(kPeerKinds)], ipv4(203, 0, 113, 2),
                            ipv4(203, 0, 113, 3));
          // Ends this sender on failure. Its list stays short, and the size check after the join
          // reports it from the main thread.
          if (!encrypt_ipv4(copy, view)) return;
          out.push_back(wire_nonce_tail(std::span(buf).first(view.data_len()), m.word_from_end));
        }
      });
    }
    for (auto& s : senders) s.join();
    std::vector<std::uint32_t> all;
    for (auto& v : seen) {
      ASSERT_EQ(v.size(), kPerThread) << m.name << ": a sender failed to encrypt";
      all.insert(all.end(), v.begin(), v.end());
    }
    // Nonce bytes 0..7 are the two addresses, the same for every packet here: the nonces differ
    // exactly when bytes 8..11 do.
    std::sort(all.begin(), all.end());
    // Counts the values beyond the first of each kind. A million random 32-bit words would give
    // about 10^12 / 2^33, or 116, repeats on average, so zero is not something random words would
    // reach.
    const auto repeats =
        all.size() - static_cast<std::size_t>(std::unique(all.begin(), all.end()) - all.begin());
    EXPECT_EQ(repeats, 0u) << m.name << ": " << all.size() << " packets";
  }
}

// Senders of the two kinds, counter and random word, read each other's packets: the receiver
// takes the word from the packet whichever way it was chosen.
TEST(ChaChaNonce, CounterAndRandomWordSendersReadEachOther) {
  for (const auto& m : kChaCha) {
    // Starts two steps before the end of the range, so the three packets carry 0xFFFFFFFE,
    // 0xFFFFFFFF and 0. The first packet gets the start value itself.
    auto counter = std::make_shared<NonceCounter>(0xFFFFFFFEu);
    auto with_counter =
        cipher_new_password(m.model, std::string("long password"), token_for(m.finger), counter);
    // An explicit null counter selects the random word; with the argument left out, as in the test
    // above, the cipher counts.
    auto with_random =
        cipher_new_password(m.model, std::string("long password"), token_for(m.finger), nullptr);
    ASSERT_TRUE(with_counter && with_random) << m.name;
    const struct {
      const char* way;
      const Cipher& from;
      const Cipher& to;
    } ways[] = {{"counter to random", *with_counter, *with_random},
                {"random to counter", *with_random, *with_counter}};
    for (const auto& w : ways) {
      for (std::uint32_t i = 0; i < 3; ++i) {
        Buf b(100);
        auto plain = b.used();
        ASSERT_TRUE(encrypt_ipv4(w.from, b.view)) << m.name << " " << w.way;
        const auto tail = wire_nonce_tail(b.used(), m.word_from_end);
        // Compares addresses to find out which cipher is sending, since only the counter's values
        // can be predicted. The pointers match because `ways` holds references and not copies.
        if (&w.from == &*with_counter) {
          // Nonce bytes 8..11 are the counter itself, through its wrap.
          EXPECT_EQ(tail, 0xFFFFFFFEu + i) << m.name;
        }
        ASSERT_TRUE(decrypt_ipv4(w.to, b.view)) << m.name << " " << w.way;
        EXPECT_EQ(b.used(), plain) << m.name << " " << w.way;
      }
    }
  }
}

// Packets sealed by the other members' construction with a known random word (key SHA-256 of
// "golden password", finger token "net-token", data from 203.0.113.2 to 203.0.113.3, word
// 9A 3C 5E 71), computed apart from this code. The receiver opens them; a counter sender whose
// next value gives that same word seals the same bytes.
TEST(ChaChaNonce, GoldenPacketsOfTheRandomWordConstruction) {
  const std::string plain_text = "golden vector payload!";
  const std::uint32_t counter_for_word = 0x9E385E77;  // packet_nonce[8..11] 04 04 00 06 ^ word
  const struct {
    ChaChaModel m;
    const char* wire;
  } cases[] = {
      {kChaCha[0],
       "82 04 04 66 CB 00 71 02 CB 00 71 03 69 80 8B B0 D8 F2 45 52 67 D5 1A D9 2E A3 84 20 "
       "16 7D 3E 02 09 E0 C0 81 AB 2F B4 FD 68 71 D8 F0 C4 06 48 A0 93 91 9A 3C 5E 71"},
      {kChaCha[1],
       "82 04 04 66 CB 00 71 02 CB 00 71 03 69 80 8B B0 D8 F2 45 52 67 D5 1A D9 2E A3 84 20 "
       "16 7D 3E 02 09 E0 C0 81 AB 2F B4 FD 68 71 D8 F0 C4 06 48 A0 93 91 9A 3C 5E 71 1E EA "
       "41 19 40 1D 46 F9 CE 1E 83 4E"},
      {kChaCha[2],
       "82 04 04 66 CB 00 71 02 CB 00 71 03 A9 4B 33 4F C2 77 2F C3 41 AF C9 6F ED 24 41 16 "
       "0C ED 38 FB 1B 99 9A 3C 5E 71"},
      {kChaCha[3],
       "82 04 04 66 CB 00 71 02 CB 00 71 03 A9 4B 33 4F C2 77 2F C3 41 AF C9 6F ED 24 41 16 "
       "0C ED 38 FB 1B 99 9A 3C 5E 71 13 23 0B 88 13 CA 3B 80 27 05 2A E1"},
  };
  for (const auto& c : cases) {
    const auto wire = test::hex(c.wire);
    auto receiver =
        cipher_new_password(c.m.model, std::string("golden password"), token_for(c.m.finger));
    ASSERT_TRUE(receiver) << c.m.name;
    std::vector<std::uint8_t> in(wire);
    // Adds free room behind the received bytes; set_data_len then states how many of them belong
    // to the packet.
    in.resize(wire.size() + kSendRoom);
    auto view = *packet_new(in);
    ASSERT_TRUE(view.set_data_len(wire.size()));
    ASSERT_TRUE(decrypt_ipv4(*receiver, view)) << c.m.name;
    EXPECT_EQ(std::string(in.begin() + kHeaderLen, in.begin() + view.data_len()), plain_text)
        << c.m.name;

    // The sender writes its counter value XORed with the header's part of the nonce: 0x9E385E77
    // with 0x04040006 gives the word 9A 3C 5E 71, so the whole packet can be compared byte for
    // byte.
    auto sender =
        cipher_new_password(c.m.model, std::string("golden password"), token_for(c.m.finger),
                            std::make_shared<NonceCounter>(counter_for_word));
    ASSERT_TRUE(sender);
    Buf b(plain_text.size());
    std::copy(plain_text.begin(), plain_text.end(), b.bytes.begin() + kHeaderLen);
    ASSERT_TRUE(encrypt_ipv4(*sender, b.view));
    EXPECT_EQ(test::to_hex(b.used()), test::to_hex(wire)) << c.m.name;
  }
}

// The counter goes round after 2^32 packets; the packet that takes it back to its start value
// writes one warning, and only that one. (The count is started just short of the wrap.)
TEST(ChaChaNonce, TheWrapIsLoggedOnce) {
  for (const auto& m : {kChaCha[0], kChaCha[2]}) {
    g_log.clear();
    set_cipher_log_sink(capture);
    const std::uint32_t start = 0x00000007;
    // The second argument is the number of packets already counted. The next value is start plus
    // count modulo 2^32, 7 - 3 = 4, so 4, 5 and 6 finish the round and the fourth packet is back
    // at 7.
    auto counter = std::make_shared<NonceCounter>(start, (std::uint64_t{1} << 32) - 3);
    auto c = cipher_new_password(m.model, std::string("long password"), std::nullopt, counter);
    ASSERT_TRUE(c);
    std::vector<std::uint32_t> tails;
    std::vector<std::size_t> logged_after;
    for (int i = 0; i < 8; ++i) {
      Buf b(16);
      ASSERT_TRUE(encrypt_ipv4(*c, b.view));
      tails.push_back(wire_nonce_tail(b.used(), m.word_from_end));
      // Records the log size after each packet, which pins the warning to the packet that caused
      // it; the final size alone would only show that there was one.
      logged_after.push_back(g_log.size());
    }
    set_cipher_log_sink(nullptr);
    EXPECT_EQ(tails, (std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9, 10, 11})) << m.name;
    // Silent for the last three values of the first round, one record on the fourth packet
    // (back at the start), none after it.
    EXPECT_EQ(logged_after, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 1, 1})) << m.name;
    ASSERT_EQ(g_log.size(), 1u) << m.name;
    // Both models must log under this one target, so plain ChaCha20 reports its wrap under the
    // ChaCha20-Poly1305 name too.
    EXPECT_EQ(g_log[0],
              "wexo::cipher::chacha20_poly1305::rs_chacha20_poly1305 nonce counter back at its "
              "start after 2^32 packets: ChaCha20 nonces to a destination repeat from now on");
  }
}

}  // namespace
}  // namespace wexo
