/*
 * Computes SHA-256 digests and the packet finger built on them. A Finger keeps its key and a
 * reusable digest context; matches recomputes the finger through compute and compares it with the
 * received bytes.
 */
#include "engine/cipher/finger.h"

#include <openssl/crypto.h>

namespace wexo {

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, evp::sha256(), nullptr);
  return out;
}

Finger::Finger(const std::array<std::uint8_t, 32>& key) : key_(key), md_(EVP_MD_CTX_new()) {}
// The copy gets a context of its own; no digest state needs carrying over, since compute starts
// afresh each time.
Finger::Finger(const Finger& o) : key_(o.key_), md_(EVP_MD_CTX_new()) {}
Finger& Finger::operator=(const Finger& o) {
  if (this != &o) {
    key_ = o.key_;
    md_.reset(EVP_MD_CTX_new());
  }
  return *this;
}
Finger::~Finger() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

FingerBytes Finger::compute(const PacketNonce& nonce, std::span<const std::uint8_t> covered) const {
  std::array<std::uint8_t, 32> digest{};
  unsigned int n = 0;
  // Covers a moved-from object and an earlier failed allocation.
  if (!md_) md_.reset(EVP_MD_CTX_new());
  EVP_MD_CTX* c = md_.get();
  // Without a context (out of memory) the finger stays zero and no received packet matches.
  if (c) {
    EVP_DigestInit_ex(c, evp::sha256(), nullptr);
    EVP_DigestUpdate(c, nonce.data(), nonce.size());
    EVP_DigestUpdate(c, covered.data(), covered.size());
    EVP_DigestUpdate(c, key_.data(), key_.size());
    EVP_DigestFinal_ex(c, digest.data(), &n);
  }
  FingerBytes out;
  std::copy(digest.begin() + 20, digest.end(), out.begin());
  return out;
}

bool Finger::matches(const PacketNonce& nonce, std::span<const std::uint8_t> covered,
                     std::span<const std::uint8_t> received) const {
  // The comparison below reads 12 bytes from both sides.
  if (received.size() != 12) return false;
  FingerBytes f = compute(nonce, covered);
  // Tested after compute, which retries the allocation; without a context its zero result must not
  // be compared.
  if (!md_) return false;
  return CRYPTO_memcmp(f.data(), received.data(), f.size()) == 0;
}

Finger finger_new(std::span<const std::uint8_t> token) {
  return Finger(sha256_digest(token));
}

}  // namespace wexo
