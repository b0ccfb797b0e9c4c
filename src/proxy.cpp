/*
 * Stores the app handle; disabling and system cleanup change nothing.
 */
#include "src/proxy.h"

namespace zul {

void ProxyManager::set_app_handle(AppHandlePtr app) {
  app_.set(std::move(app));
}

void ProxyManager::disable_proxy() {}

Status cleanup_system_proxy() {
  return {};
}

}  // namespace zul
