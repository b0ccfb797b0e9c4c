/*
 * Seals the machine code, a millisecond timestamp and the salt with ChaCha20-Poly1305 and returns
 * a JSON envelope with nonce and ciphertext in hexadecimal. The salt is also the source of the
 * key, so whoever opens the token needs the same salt.
 */
#include "src/config/machine_token.h"

#include <cstdlib>

#include "src/config/crypto.h"
#include "src/core/records.h"
#include "src/core/runtime_state.h"

namespace zul {

std::string machine_token_salt() {
  if (const char* v = std::getenv("ZUL_MACHINE_TOKEN_SALT")) return v;
  return std::string(kDefaultMachineTokenSalt);
}

// Tests the same variable as machine_token_salt(), so the warning appears exactly when the
// built-in salt is in use.
std::optional<std::string> default_salt_warning() {
  if (std::getenv("ZUL_MACHINE_TOKEN_SALT")) return std::nullopt;
  return "未设置 "
         "ZUL_MACHINE_TOKEN_SALT，正在使用内置的默认机器令牌盐；部署时请将其设为配置服务器的盐";
}

Result<std::string> make_machine_token(std::string_view machine_code) {
  std::string salt = machine_token_salt();
  auto token = make_machine_token_with(machine_code, salt, unix_millis_now());
  crypto::wipe(salt);
  return token;
}

Result<std::string> make_machine_token_with(std::string_view machine_code, std::string_view salt,
                                            std::int64_t timestamp_ms) {
  MachineToken token{std::string(machine_code), timestamp_ms, std::string(salt)};
  std::string plaintext;
  try {
    Json j = Json::object();
    j["machine_code"] = token.machine_code;
    j["timestamp"] = token.timestamp;
    j["salt"] = token.salt;
    plaintext = j.dump();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("failed to serialize machine token"));
  }
  // Only the copy is wiped here; the key below is derived from the caller's salt.
  crypto::wipe(token.salt);
  crypto::Digest key = crypto::sha256(salt);
  // The key is the same for every token under one salt, so each token needs a fresh nonce.
  auto nonce = crypto::random_bytes(crypto::kNonceLen);
  std::optional<crypto::Bytes> sealed;
  if (nonce) {
    crypto::Bytes plain(plaintext.begin(), plaintext.end());
    sealed = crypto::chacha20_poly1305_seal(key, nonce->data(), plain);
    crypto::wipe(plain);
  }
  crypto::wipe(plaintext);
  std::fill(key.begin(), key.end(), 0);
  // Empty after a failed nonce as well as a failed seal, so both are dereferenced below only when
  // present.
  if (!sealed) return fail("failed to encrypt machine token");
  const MachineTokenEnvelope envelope{crypto::hex_lower(*nonce), crypto::hex_lower(*sealed)};
  try {
    Json j = Json::object();
    j["iv"] = envelope.iv;
    j["ciphertext"] = envelope.ciphertext;
    return j.dump();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("failed to serialize machine token envelope"));
  }
}

}  // namespace zul
