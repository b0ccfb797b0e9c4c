#include "src/config_server.h"

#include <cstdlib>

namespace zul {

// Deployments point the client at their own server with ZUL_SERVER_URL; the README documents it.
inline constexpr const char* kDefaultConfigServerUrl = "https://config.quorvane.invalid";

std::shared_ptr<const ConfigServerClient> config_server_client_new() {
  std::string base = kDefaultConfigServerUrl;
  if (const char* v = std::getenv("ZUL_SERVER_URL")) {
    base = v;
  } else if (const char* v2 = std::getenv("VITE_SERVER_URL")) {
    base = v2;
  }
  return std::make_shared<const ConfigServerClient>(std::move(base));
}

std::shared_ptr<const ServiceCenterClient> service_center_client_new() {
  return std::make_shared<const ServiceCenterClient>();
}

}  // namespace zul
