// Reading IPC arguments: the payload kinds (text, flag, optional text, any value) and the six
// argument records, each readable from a JSON object or a JSON array in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/util/expected.h"
#include "src/core/records.h"

namespace zul {

struct TapRequest {
  std::string peer_ip;
  std::string device_name;
  bool operator==(const TapRequest&) const = default;
};

struct PrivateMessageRequest {
  std::string peer_ip;
  std::string device_name;
  std::string message;
  bool operator==(const PrivateMessageRequest&) const = default;
};

struct SpeedTestRequest {
  std::vector<std::string> server_ids;
  bool operator==(const SpeedTestRequest&) const = default;
};

struct ConnectServerRequest {
  std::optional<std::string> server_id;
  std::optional<std::string> server_name;
  std::string device_name;
  // Start from the held configuration of the named node instead of asking the server.
  bool use_held_config = false;
  bool operator==(const ConnectServerRequest&) const = default;
};

struct StartWexoRequest {
  std::string token;
  std::string device_name;
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string password;
  bool operator==(const StartWexoRequest&) const = default;
};

// A reader's refusal: the JSON reader's description of the fault.
using ArgResult = wexo::expected<void, std::string>;
template <class T>
using Arg = wexo::expected<T, std::string>;

// How a JSON value is named in a type error ("string \"a\"", "integer `5`", "map", ...).
std::string describe_json(const Json& v);

// `repeated`: keys the object form gave twice (the parsed value holds only the last of them);
// a field among them is refused as a duplicate.
using Repeated = std::vector<std::string>;
Arg<TapRequest> read_tap_request(const Json& v, const Repeated& repeated = {});
Arg<PrivateMessageRequest> read_private_message_request(const Json& v,
                                                        const Repeated& repeated = {});
Arg<SpeedTestRequest> read_speed_test_request(const Json& v, const Repeated& repeated = {});
Arg<ConnectServerRequest> read_connect_server_request(const Json& v, const Repeated& repeated = {});
Arg<StartWexoRequest> read_start_wexo_request(const Json& v, const Repeated& repeated = {});
Arg<ProxyConfig> read_proxy_config(const Json& v, const Repeated& repeated = {});

// Payload argument kinds.
Arg<std::string> read_text(const Json* v);                          // required string
Arg<bool> read_flag(const Json* v);                                 // required boolean
Arg<std::optional<std::string>> read_optional_text(const Json* v);  // string, null or missing
Arg<Json> read_any(const Json* v);                                  // any value, missing refused

}  // namespace zul
