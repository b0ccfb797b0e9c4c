// Area config: device identity (machine code and token), the configuration server and its
// replies, node configurations and a node's service catalogue.
//
// The configuration server's client: the two HTTP clients AppState keeps (configuration server,
// service centres of nodes), the one request routine every configuration-server exchange goes
// through, the texts transport failures and unusable replies become, and the requests the
// connection workflow builds on. Requests send a fresh machine-code token for every endpoint but
// "/have-device-name/{}"; path parameters are percent-encoded as one segment. Nothing here is
// retried or logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "src/config/http_client.h"
#include "src/core/error.h"
#include "src/core/records.h"

namespace zul {

struct AppState;

// A node's configuration as the configuration server hands it out (decrypted).
struct ServerConfig {
  std::string server_id;
  std::string server_name;
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::uint16_t server_api_port = 18080;
  std::string token;
  std::string password;
  bool operator==(const ServerConfig&) const = default;
};

// The node in use, written by the connection workflow and read by the service catalogue.
using ConnectedServerConfig = ServerConfig;

inline constexpr const char* kClientKind = "tovel";
inline constexpr const char* kUserAgent = config::kUserAgent;

class ConfigServerClient {
 public:
  // The base address: ZUL_SERVER_URL, else VITE_SERVER_URL, else the built-in address.
  explicit ConfigServerClient(std::string base_url) : base_url_(std::move(base_url)) {
    http_.user_agent = kUserAgent;
    http_.total_timeout = std::chrono::seconds(10);
    http_.connect_timeout = std::chrono::seconds(10);
  }
  // Other limits (tests of the time-out paths).
  ConfigServerClient(std::string base_url, http::ClientSettings settings)
      : base_url_(std::move(base_url)), http_(std::move(settings)) {}
  const std::string& base_url() const { return base_url_; }
  const http::ClientSettings& http() const { return http_; }

 private:
  std::string base_url_;
  http::ClientSettings http_;
};

class ServiceCenterClient {
 public:
  ServiceCenterClient() {
    http_.user_agent = kUserAgent;
    http_.total_timeout = std::chrono::seconds(10);
    http_.connect_timeout = std::chrono::seconds(5);
  }
  explicit ServiceCenterClient(http::ClientSettings settings) : http_(std::move(settings)) {}
  const http::ClientSettings& http() const { return http_; }

 private:
  http::ClientSettings http_;
};

std::shared_ptr<const ConfigServerClient> config_server_client_new();
std::shared_ptr<const ServiceCenterClient> service_center_client_new();

// Failure texts.
Error classify_config_server_error(http::TransportError error);
Error classify_service_center_error(http::TransportError error);
Error config_server_read_error(const http::TransportError& error, std::string_view path);
Error config_server_reply_error(const std::string& parse_error, std::string_view body, long status);
template <class T>
Result<T> context_error(Result<T> r, std::string outer) {
  if (!r) return fail(std::move(r.error()).context(std::move(outer)));
  return r;
}

// Every byte outside ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The reply's JSON value for a 2xx status (whatever its envelope code), else an error chain.
// The value holds each object key once (its last occurrence) with the keys in ascending byte
// order.
Result<Json> send_config_server_request(const ConfigServerClient& client, http::Method method,
                                        std::string_view path,
                                        const std::optional<std::string>& machine_code,
                                        const std::optional<Json>& body);

Result<Json> fetch_server_config(const ConfigServerClient& client, std::string_view server_id,
                                 const std::optional<std::string>& machine_code);
// The server's clock (ms), read from GET "/time".
Result<std::int64_t> fetch_server_time(const AppState& state, const std::string& machine_code);
// GET "/config/{id}", its envelope, and the decryption with the given server time.
Result<ServerConfig> workflow_fetch_config(const ConfigServerClient& client,
                                           const std::string& machine_code,
                                           std::string_view server_id, std::int64_t server_time_ms);

// A copy of the connected-node record, taken under the slot's lock.
std::optional<ConnectedServerConfig> connected_server_snapshot(const AppState& state);
std::int64_t now_millis();

}  // namespace zul
