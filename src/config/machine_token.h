// The machine-code token: proof, in the header "X-ZUL-Machine-Code-Token", of which device a
// configuration-server request acts for. The server speaks exactly this construction:
//   plaintext  {"machine_code":"<code>","timestamp":<ms since 1970>,"salt":"<salt>"}  (compact)
//   key        SHA-256(salt bytes)
//   nonce      12 fresh random bytes per token
//   sealed     ChaCha20-Poly1305(key, nonce, plaintext, no associated data) = ciphertext || tag16
//   header     {"iv":"<nonce hex>","ciphertext":"<sealed hex>"}  (compact, lower-case hex)
// The salt is shared with the server and is never logged or shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace zul {

// The salt's built-in default (25 ASCII characters), which the bundled test configuration server
// also uses. ZUL_MACHINE_TOKEN_SALT in the environment takes its place.
inline constexpr std::string_view kDefaultMachineTokenSalt = "quorvane-machine-salt-v01";
std::string machine_token_salt();
// The start-up warning while the built-in default is in use (no ZUL_MACHINE_TOKEN_SALT): a
// deployment must set its configuration server's salt. None when one is set.
std::optional<std::string> default_salt_warning();

inline constexpr const char* kMachineTokenHeader = "X-ZUL-Machine-Code-Token";

// The plaintext, written compactly with the members in this order.
struct MachineToken {
  std::string machine_code;
  std::int64_t timestamp = 0;  // ms since 1970, 0 before it
  std::string salt;
};

// The header value: nonce and sealed bytes in lower-case hexadecimal, "iv" first.
struct MachineTokenEnvelope {
  std::string iv;
  std::string ciphertext;
};

// A fresh token for the machine code, with the current time and the salt setting.
Result<std::string> make_machine_token(std::string_view machine_code);
// The same with every input given (tests, and callers that hold their own clock).
Result<std::string> make_machine_token_with(std::string_view machine_code, std::string_view salt,
                                            std::int64_t timestamp_ms);

}  // namespace zul
