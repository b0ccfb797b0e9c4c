// The runtime record the page shows (AppRuntimeState) and its store. Every change goes through a
// setter; a setter that changed something sends the whole record as
// "app-runtime-state-updated", once the application handle has been stored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "src/core/app_handle.h"
#include "src/core/records.h"

namespace zul {

inline constexpr const char* kClientVersion = config::kVersionText;
inline constexpr const char* kRuntimeStateEvent = "app-runtime-state-updated";

enum class ConnectionStatus { Disconnected, Connecting, Connected };
const char* to_string(ConnectionStatus s);

struct RuntimeDevice {
  std::string name;
  std::string ip;
  std::string version;
  std::string latency;
  bool operator==(const RuntimeDevice&) const = default;
};

struct AppRuntimeState {
  std::string client_version = kClientVersion;
  std::string device_name;
  std::vector<ServerSummary> servers;
  bool is_connected = false;
  std::optional<std::int64_t> connected_time;
  std::optional<std::string> connected_server_id;
  std::optional<std::string> connected_server_name;
  std::optional<std::string> connected_ip;
  std::vector<RuntimeDevice> wexo_devices;
  ConnectionStatus wexo_connected_status = ConnectionStatus::Disconnected;
  bool is_manual_disconnect = false;
  bool has_tried_auto_connect_on_startup = false;
  bool has_manually_disconnected_this_session = false;
  std::optional<LatestClientVersion> latest_client_version;
  std::vector<PublishedServiceCatalogItem> published_services;
  std::optional<std::string> service_catalog_error;
  std::optional<std::int64_t> service_catalog_updated_at;
  // One line on a weak protection of the peer traffic that the connection was started with
  // (an empty password, no or only XOR encryption, unchecked ChaCha20); null when none.
  std::optional<std::string> connection_notice;

  bool operator==(const AppRuntimeState&) const = default;
  // All 18 keys, absent optionals as null.
  Json to_json() const;
  // Clears the connection and catalogue fields; true when any of them held something.
  bool reset_connection();
};

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
std::int64_t unix_millis_now();

class RuntimeStateStore {
 public:
  RuntimeStateStore();

  void set_app_handle(AppHandlePtr app);

  AppRuntimeState snapshot() const;

  // Node-list replies may arrive out of order (a slow one after a newer one): a request takes a
  // number first, and its reply replaces the list only when no later request's reply has.
  std::uint64_t next_servers_request();
  void set_servers(std::vector<ServerSummary> servers, std::uint64_t request);
  void set_servers(std::vector<ServerSummary> servers);
  void set_device_name(std::string name);
  void set_connected(std::string server_id, std::string server_name, std::optional<std::string> ip,
                     std::optional<std::string> notice = std::nullopt);
  void mark_disconnected();
  void apply_engine_state(const WexoInfo& info);
  void set_service_catalog(std::vector<PublishedServiceCatalogItem> services,
                           std::optional<std::int64_t> updated_at);
  void clear_service_catalog();
  void set_service_catalog_error(std::string error);
  void set_manual_disconnect_state(bool value);
  void set_connected_server_name_state(std::string name);
  void set_latest_client_version(std::optional<LatestClientVersion> value);
  void set_has_tried_auto_connect_state(bool value);

 private:
  template <class F>
  void update(F&& change);
  void emit(const AppRuntimeState& copy);

  struct Record {
    mutable std::mutex mutex;  // guards state and the node-list request numbers
    AppRuntimeState state;
    std::uint64_t servers_requested = 0;
    std::uint64_t servers_applied = 0;
  };
  struct HandleSlot {
    std::mutex mutex;  // guards app; taken only after the record's mutex is released
    AppHandlePtr app;
  };
  std::shared_ptr<Record> record_;
  std::shared_ptr<HandleSlot> handle_;
};

}  // namespace zul
