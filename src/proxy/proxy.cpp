#include "src/proxy/proxy.h"

namespace zul {

void ProxyManager::set_app_handle(AppHandlePtr app) {
  app_.set(std::move(app));
}

void ProxyManager::disable_proxy() {}

void ProxyManager::check_selected_outlet(const AppRuntimeState&) {}

Status cleanup_system_proxy() {
  return {};
}

}  // namespace zul
