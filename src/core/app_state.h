// Area core: the shared application state, settings, runtime record, command table and its
// records, the runtime, start-up, exit, logging and desktop notifications.
//
// The shared application state and the client's start-up and exit routines.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/config/server.h"
#include "src/connect/wexo_manager.h"
#include "src/core/locked.h"
#include "src/core/runtime_state.h"
#include "src/core/settings.h"
#include "src/peers/notification_slot.h"
#include "src/proxy/proxy.h"
#include "src/shell/app_handle.h"
#include "src/update/update.h"

namespace zul {

// Identity of the application, compiled in.
inline constexpr const char* kProductTitle = "Quorvane";
inline constexpr const char* kBundleIdentifier = "com.brimvale.quorvane-desk";

// Every field is a shared handle; a copy of AppState shares all areas with its source.
struct AppState {
  SettingsStore settings;
  Shared<std::optional<std::string>> machine_code_cache;
  std::shared_ptr<const ConfigServerClient> config_server_client;
  RuntimeStateStore runtime_state;
  Shared<std::optional<ConnectedServerConfig>> connected_server;
  std::shared_ptr<const ServiceCenterClient> service_center_client;
  std::shared_ptr<ProxyManager> proxy_manager;
  std::shared_ptr<WexoManager> engine_manager;
  std::shared_ptr<NotificationServerSlot> notification_server;
  Shared<UpdateState> update_state;
  std::shared_ptr<std::atomic<bool>> exit_flag;
};

AppState app_state_new(const SettingsStore& settings);

// Gives the areas that emit events the application handle, and links the engine manager to the
// runtime record.
void wire_app_handle(AppState& state, const AppHandlePtr& app);

// The application data folder: the roaming data folder followed by the bundle identifier.
Result<std::filesystem::path> app_data_dir();

// Bound on the wait for the local notification service to end.
inline constexpr std::chrono::milliseconds kNotificationStopWait{5000};

// The exit routine: runs once per process (the exit flag), stops the notification service, the
// proxy and the engine, each wait bounded, then ends the event loop with code 0.
void graceful_exit(const AppHandlePtr& app, AppState state,
                   std::chrono::milliseconds notification_wait = kNotificationStopWait);
// Starts graceful_exit as a task of its own and does not wait for it.
void spawn_graceful_exit(const AppHandlePtr& app, const AppState& state);

}  // namespace zul
