// Area proxy: the local HTTP proxy, its PAC service and the system proxy settings.
#pragma once

#include <memory>

#include "src/core/locked.h"
#include "src/core/settings.h"
#include "src/shell/app_handle.h"

namespace zul {

struct AppRuntimeState;

class ProxyManager {
 public:
  explicit ProxyManager(SettingsStore settings) : settings_(std::move(settings)) {}
  void set_app_handle(AppHandlePtr app);
  // Stops the local proxy and restores the system proxy settings; nothing when none runs.
  void disable_proxy();
  // After a catalogue refresh: a running proxy whose outlet left the list stops and waits.
  void check_selected_outlet(const AppRuntimeState& runtime);

 private:
  SettingsStore settings_;
  Locked<AppHandlePtr> app_;
};

// Restores system proxy settings that an earlier run of this client left in place.
Status cleanup_system_proxy();

}  // namespace zul
