// The shared application state: one handle for each area's part, passed to every command body.
// The ground only names the areas' types; src/app builds the state and wires the areas together.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/core/app_handle.h"
#include "src/core/locked.h"
#include "src/core/runtime_state.h"
#include "src/core/settings.h"

namespace zul {

// Each area's part, defined in its own folder.
class ConfigServerClient;
struct ServerConfig;
using ConnectedServerConfig = ServerConfig;
class ServiceCenterClient;
class ProxyManager;
class WexoManager;
struct NotificationServerSlot;
struct UpdateState;

// Identity of the application, compiled in (the bundle identifier is config::kIdentifier).
inline constexpr const char* kProductTitle = "Quorvane";

struct AppState;
// Starts the exit routine (graceful_exit, src/app/assembly.h) as a task of its own and does not
// wait for it. The assembly hands it to the areas in the state, so that the areas which end the
// run (the update's install, the tray, the window) need not see every area the routine stops.
using ExitSpawner = std::function<void(const AppHandlePtr& app, const AppState& state)>;

// Every field is a shared handle; a copy of AppState shares all areas with its source.
struct AppState {
  SettingsStore settings;
  Shared<std::optional<std::string>> machine_code_cache;
  std::shared_ptr<const ConfigServerClient> config_server_client;
  RuntimeStateStore runtime_state;
  Shared<std::optional<ConnectedServerConfig>> connected_server;
  // The configuration of the node last connected, kept across stops: a reconnect to that node
  // can start from it while the configuration server is out of reach.
  Shared<std::optional<ServerConfig>> held_node;
  std::shared_ptr<const ServiceCenterClient> service_center_client;
  std::shared_ptr<ProxyManager> proxy_manager;
  std::shared_ptr<WexoManager> engine_manager;
  std::shared_ptr<NotificationServerSlot> notification_server;
  Shared<UpdateState> update_state;
  std::shared_ptr<std::atomic<bool>> exit_flag;
  ExitSpawner spawn_exit;
};

// The application data folder: the roaming data folder followed by the bundle identifier.
Result<std::filesystem::path> app_data_dir();

}  // namespace zul
