#pragma once

namespace wexo {
// The engine protocol version, sent in handshake and registration requests and announced to a
// node's service catalogue.
inline constexpr const char* kEngineProtocolVersion = "1.2.16";
const char* engine_protocol_version();
}  // namespace wexo
