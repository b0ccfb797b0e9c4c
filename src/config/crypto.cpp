/*
 * Wraps OpenSSL's EVP calls so that callers deal in byte vectors and optionals and not in contexts
 * and return codes. Sealing and opening share one layout, ciphertext followed directly by the tag,
 * and each call owns its cipher context, so no state passes between calls. The hexadecimal pair
 * converts bytes to text and back, and the wipe functions clear buffers, including the output of a
 * failed open.
 */
#include "src/config/crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zul::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The nonce must point to kNonceLen readable bytes and must not repeat under the same key, as
// ChaCha20-Poly1305 requires.
std::optional<Bytes> chacha20_poly1305_seal(const Digest& key, const std::uint8_t* nonce,
                                            const Bytes& plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1) {
    return std::nullopt;
  }
  // The ciphertext is as long as the plaintext, so 5 bytes of input give 21 bytes of output with
  // the tag at offset 5.
  Bytes out(plaintext.size() + kTagLen);
  int len = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen,
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> chacha20_poly1305_open(const Digest& key, const std::uint8_t* nonce,
                                            const Bytes& sealed) {
  // Guards the subtraction below, which would wrap around for shorter input. Exactly 16 bytes is
  // valid: n is 0, and the tag over an empty message is still verified.
  if (sealed.size() < kTagLen) return std::nullopt;
  std::size_t n = sealed.size() - kTagLen;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1) {
    return std::nullopt;
  }
  Bytes out(n);
  int len = 0;
  if (n > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) != 1) {
    return std::nullopt;
  }
  int fin = 0;
  // The tag is verified only here, after the update has already written plaintext to out. That
  // plaintext is therefore wiped and withheld when verification fails.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> random_bytes(std::size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return std::nullopt;
  return b;
}

std::string hex_lower(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The byte 0xAF gives index 10 and then 15, hence "af".
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 0xF]);
  }
  return s;
}

Result<Bytes> hex_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Characters are checked before the length, so "abz" is reported for 'z' at position 2 and not
  // for its odd length. A byte of 0x80 or above is shown as \x and two digits, because alone it is
  // not valid UTF-8.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (value(text[i]) < 0) {
      std::string shown =
          static_cast<unsigned char>(text[i]) < 0x80
              ? std::string(1, text[i])
              : "\\x" + hex_lower(reinterpret_cast<const std::uint8_t*>(&text[i]), 1);
      return fail("Invalid character '" + shown + "' at position " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "1F" becomes 1 * 16 + 15 = 31.
    out[i] = static_cast<std::uint8_t>(value(text[2 * i]) * 16 + value(text[2 * i + 1]));
  }
  return out;
}

void wipe(Bytes& b) {
  // OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimised
  // away. The size stays unchanged.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace zul::crypto
