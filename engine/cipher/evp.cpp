/*
 * Copies keyed OpenSSL contexts, turns queued errors into text and keeps one SHA-256 handle.
 */
#include "engine/cipher/evp.h"

#include <openssl/err.h>

namespace wexo::evp {

CipherCtx copy(const CipherCtx& src) {
  if (!src) return nullptr;
  CipherCtx out(EVP_CIPHER_CTX_new());
  if (!out || EVP_CIPHER_CTX_copy(out.get(), src.get()) != 1) return nullptr;
  return out;
}

MdCtx copy(const MdCtx& src) {
  if (!src) return nullptr;
  MdCtx out(EVP_MD_CTX_new());
  if (!out || EVP_MD_CTX_copy_ex(out.get(), src.get()) != 1) return nullptr;
  return out;
}

std::string last_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  // Clears the newer entries too, so a later failure does not report them.
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const EVP_MD* sha256() {
  // Fetched by the first caller, under the language's thread-safe static initialisation.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace wexo::evp
