// The configuration server's client and the node records it serves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zul {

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

class ConfigServerClient {
 public:
  // The base address: ZUL_SERVER_URL, else VITE_SERVER_URL, else the built-in address.
  explicit ConfigServerClient(std::string base_url) : base_url_(std::move(base_url)) {}
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
};

class ServiceCenterClient {};

std::shared_ptr<const ConfigServerClient> config_server_client_new();
std::shared_ptr<const ServiceCenterClient> service_center_client_new();

}  // namespace zul
