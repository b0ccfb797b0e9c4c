// RAII holders for the OpenSSL EVP objects the ciphers keep, and the text of the last OpenSSL
// error for error messages.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace wexo::evp {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A keyed context copied with its expanded key (nullptr when the copy fails).
CipherCtx copy(const CipherCtx& src);
MdCtx copy(const MdCtx& src);

// The oldest queued OpenSSL error as text (the queue is cleared), or `fallback` when none.
std::string last_error(const char* fallback);

// SHA-256 fetched once for the process.
const EVP_MD* sha256();

}  // namespace wexo::evp
