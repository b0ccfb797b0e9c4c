// A node's configuration as the configuration server seals it for one device, and its reader.
// The server speaks exactly this construction:
//   window   server time in ms / 120000 (signed division, toward zero)
//   key      SHA-256(machine code || window in decimal)
//   nonce    the key's first 12 bytes
//   sealed   hex(encrypted_config) || hex(auth_tag): ChaCha20-Poly1305, no associated data, the
//            last 16 bytes of the joined data being the tag
//   plain    ServerConfig JSON (object or 7-element array form)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/config/crypto.h"
#include "src/config/server.h"
#include "src/core/error.h"

namespace zul {

inline constexpr std::int64_t kConfigWindowMs = 120000;

// The field index of a ServerConfig key (0..6 in declaration order), -1 for an ignored key.
int server_config_field_id(std::string_view key);
// Reads one ServerConfig from JSON text; the failure text carries the line and column.
Result<ServerConfig> deserialize_server_config(std::string_view text);

// The key of the window that holds server_time.
crypto::Digest node_config_key(std::string_view machine_code, std::int64_t server_time_ms);

Result<ServerConfig> decrypt_node_config(std::string_view machine_code, std::int64_t server_time_ms,
                                         std::string_view encrypted_config,
                                         std::string_view auth_tag);

}  // namespace zul
