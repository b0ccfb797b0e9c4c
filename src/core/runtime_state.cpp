/*
 * Keeps the record of the client's state and tells the page about changes. Each setter hands a
 * lambda to update(), which runs it under the record's mutex; when it reports a change, a copy of
 * the record is taken, the mutex is released and emit() sends the copy under the handle's mutex.
 * Setting equal values therefore sends nothing. Changes made before the application handle is
 * stored stay in the record without an event, and snapshot() reads them.
 */
#include "src/core/runtime_state.h"

#include <chrono>

#include "src/core/log.h"

namespace zul {

// The switch has no default, so a compiler can warn when a new enumerator is not handled;
// Disconnected and values outside the enum reach the last return.
const char* to_string(ConnectionStatus s) {
  switch (s) {
    case ConnectionStatus::Connecting:
      return "connecting";
    case ConnectionStatus::Connected:
      return "connected";
    case ConnectionStatus::Disconnected:
      break;
  }
  return "disconnected";
}

std::int64_t unix_millis_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // The cast truncates towards zero: 1999 microseconds give 1 millisecond.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Assigns and reports whether the value changed.
template <class T>
bool assign(T& field, T value) {
  // Compares first, so an equal value leaves the field alone. T is deduced from both arguments and
  // must match exactly, which is why callers pass a typed empty optional and not std::nullopt.
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

Json AppRuntimeState::to_json() const {
  Json j = Json::object();
  j["clientVersion"] = client_version;
  j["deviceName"] = device_name;
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(s.to_json());
  j["servers"] = std::move(list);
  j["isConnected"] = is_connected;
  j["connectedTime"] = or_null(connected_time);
  j["connectedServerId"] = or_null(connected_server_id);
  j["connectedServerName"] = or_null(connected_server_name);
  j["connectedIp"] = or_null(connected_ip);
  Json devices = Json::array();
  // RuntimeDevice has no to_json of its own, so its keys and their order are set here.
  for (const auto& d : wexo_devices) {
    Json e = Json::object();
    e["name"] = d.name;
    e["ip"] = d.ip;
    e["version"] = d.version;
    e["latency"] = d.latency;
    devices.push_back(std::move(e));
  }
  j["wexoDevices"] = std::move(devices);
  j["wexoConnectedStatus"] = to_string(wexo_connected_status);
  j["isManualDisconnect"] = is_manual_disconnect;
  j["hasTriedAutoConnectOnStartup"] = has_tried_auto_connect_on_startup;
  j["hasManuallyDisconnectedThisSession"] = has_manually_disconnected_this_session;
  j["latestClientVersion"] =
      latest_client_version ? latest_client_version->to_json() : Json(nullptr);
  Json services = Json::array();
  for (const auto& s : published_services) services.push_back(s.to_json());
  j["publishedServices"] = std::move(services);
  j["serviceCatalogError"] = or_null(service_catalog_error);
  j["serviceCatalogUpdatedAt"] = or_null(service_catalog_updated_at);
  j["connectionNotice"] = or_null(connection_notice);
  return j;
}

// The |= does not short-circuit, so every field is cleared even after the first has changed; with
// || the rest would be skipped. The node list, device name, latest version and the manual and
// auto-connect flags stay. A second call in a row returns false, so no event follows.
bool AppRuntimeState::reset_connection() {
  bool changed = false;
  changed |= assign(is_connected, false);
  changed |= assign(connected_time, std::optional<std::int64_t>{});
  changed |= assign(connected_server_id, std::optional<std::string>{});
  changed |= assign(connected_server_name, std::optional<std::string>{});
  changed |= assign(connected_ip, std::optional<std::string>{});
  changed |= assign(wexo_devices, std::vector<RuntimeDevice>{});
  changed |= assign(wexo_connected_status, ConnectionStatus::Disconnected);
  changed |= assign(published_services, std::vector<PublishedServiceCatalogItem>{});
  changed |= assign(service_catalog_error, std::optional<std::string>{});
  changed |= assign(service_catalog_updated_at, std::optional<std::int64_t>{});
  changed |= assign(connection_notice, std::optional<std::string>{});
  return changed;
}

// Both parts are held by shared_ptr, so a copy of the store works on the same record and handle.
RuntimeStateStore::RuntimeStateStore()
    : record_(std::make_shared<Record>()), handle_(std::make_shared<HandleSlot>()) {}

// Storing the handle sends nothing by itself; the next change carries the whole record.
void RuntimeStateStore::set_app_handle(AppHandlePtr app) {
  std::lock_guard lock(handle_->mutex);
  handle_->app = std::move(app);
}

// Copied under the mutex, so all fields belong to the same moment.
AppRuntimeState RuntimeStateStore::snapshot() const {
  std::lock_guard lock(record_->mutex);
  return record_->state;
}

// The change must return true exactly when it altered the state, or an event is lost or sent
// needlessly. It runs with the record's mutex held, which is not recursive, so it must not call
// snapshot() or another setter.
template <class F>
void RuntimeStateStore::update(F&& change) {
  std::optional<AppRuntimeState> copy;
  {
    std::lock_guard lock(record_->mutex);
    if (!change(record_->state)) return;
    copy = record_->state;
  }
  // Called after the record's mutex is released, so readers do not wait for the JSON and the send.
  emit(*copy);
}

void RuntimeStateStore::emit(const AppRuntimeState& copy) {
  std::lock_guard lock(handle_->mutex);
  if (!handle_->app) return;
  // The handle's mutex is held during the send, so code that this call runs on the same thread
  // must not come back to set_app_handle or to a setter that changes something. A failed send is
  // only logged; the record keeps the change, and the next event carries it.
  auto r = handle_->app->emit(kRuntimeStateEvent, copy.to_json());
  if (!r) {
    log::target("zul_client_lib::runtime_state")
        ->debug("发送客户端运行状态更新失败：{}", r.error().message());
  }
}

void RuntimeStateStore::set_servers(std::vector<ServerSummary> servers) {
  // Moving out of the captured argument is fine because update() runs the lambda once. This form
  // leaves the request numbers alone.
  update([&](AppRuntimeState& s) { return assign(s.servers, std::move(servers)); });
}

std::uint64_t RuntimeStateStore::next_servers_request() {
  std::lock_guard lock(record_->mutex);
  // Numbers start at 1, above the initial servers_applied of 0, so the first reply is accepted.
  return ++record_->servers_requested;
}

void RuntimeStateStore::set_servers(std::vector<ServerSummary> servers, std::uint64_t request) {
  // With requests 1 and 2 out, reply 2 sets servers_applied to 2 and reply 1 is then dropped, as 1
  // < 2. If request 2 never gets a reply, reply 1 still counts.
  update([&](AppRuntimeState& s) {
    // update() holds the record's mutex while this runs.
    if (request < record_->servers_applied) return false;
    // Noted even when the list turns out equal and no event is sent; otherwise an older reply
    // could still replace it.
    record_->servers_applied = request;
    return assign(s.servers, std::move(servers));
  });
}

void RuntimeStateStore::set_device_name(std::string name) {
  update([&](AppRuntimeState& s) { return assign(s.device_name, std::move(name)); });
}

// Starts the connection afresh: the time is stamped anew on every call, and devices and catalogue
// are emptied so that nothing of the previous node remains under the new one.
void RuntimeStateStore::set_connected(std::string server_id, std::string server_name,
                                      std::optional<std::string> ip,
                                      std::optional<std::string> notice) {
  const auto now = unix_millis_now();
  update([&](AppRuntimeState& s) {
    bool changed = false;
    changed |= assign(s.is_connected, true);
    changed |= assign(s.connected_time, std::optional<std::int64_t>(now));
    changed |= assign(s.connected_server_id, std::optional<std::string>(std::move(server_id)));
    changed |= assign(s.connected_server_name, std::optional<std::string>(std::move(server_name)));
    changed |= assign(s.connected_ip, std::move(ip));
    changed |= assign(s.wexo_devices, std::vector<RuntimeDevice>{});
    changed |= assign(s.wexo_connected_status, ConnectionStatus::Connected);
    changed |= assign(s.service_catalog_error, std::optional<std::string>{});
    changed |= assign(s.published_services, std::vector<PublishedServiceCatalogItem>{});
    changed |= assign(s.service_catalog_updated_at, std::optional<std::int64_t>{});
    changed |= assign(s.connection_notice, std::move(notice));
    return changed;
  });
}

void RuntimeStateStore::mark_disconnected() {
  update([](AppRuntimeState& s) { return s.reset_connection(); });
}

void RuntimeStateStore::apply_engine_state(const WexoInfo& info) {
  // An absent or unknown status text matches neither comparison and stays Disconnected, which
  // leads to the reset below.
  ConnectionStatus status = ConnectionStatus::Disconnected;
  if (info.status == "connecting") status = ConnectionStatus::Connecting;
  if (info.status == "connected") status = ConnectionStatus::Connected;
  // Built before the mutex is taken, to keep the locked part short. The fields are filled by
  // position, and ping becomes latency.
  std::vector<RuntimeDevice> devices;
  devices.reserve(info.other_devices.size());
  for (const auto& d : info.other_devices)
    devices.push_back({d.device_name, d.ip, d.version, d.ping});
  const auto ip = info.current_ip;
  const auto now = unix_millis_now();

  update([&](AppRuntimeState& s) {
    // An unsuccessful snapshot resets the connection too, even when its status says "connected".
    if (!info.success || status == ConnectionStatus::Disconnected) return s.reset_connection();
    bool changed = false;
    changed |= assign(s.wexo_connected_status, status);
    changed |= assign(s.wexo_devices, std::move(devices));
    // A snapshot without an address keeps the one already known.
    if (ip) changed |= assign(s.connected_ip, ip);
    // Connecting alone neither sets nor clears is_connected and the start time.
    if (status == ConnectionStatus::Connected) {
      changed |= assign(s.is_connected, true);
      // Keeps an existing start: connected at 1000, a snapshot at 5000 leaves 1000. Only an empty
      // time is filled.
      if (!s.connected_time) {
        s.connected_time = now;
        changed = true;
      }
    }
    return changed;
  });
}

// A new list clears the error, and an error empties the list, so the page never gets both
// together.
void RuntimeStateStore::set_service_catalog(std::vector<PublishedServiceCatalogItem> services,
                                            std::optional<std::int64_t> updated_at) {
  update([&](AppRuntimeState& s) {
    bool changed = false;
    changed |= assign(s.published_services, std::move(services));
    changed |= assign(s.service_catalog_error, std::optional<std::string>{});
    changed |= assign(s.service_catalog_updated_at, updated_at);
    return changed;
  });
}

void RuntimeStateStore::clear_service_catalog() {
  update([](AppRuntimeState& s) {
    bool changed = false;
    changed |= assign(s.published_services, std::vector<PublishedServiceCatalogItem>{});
    changed |= assign(s.service_catalog_error, std::optional<std::string>{});
    changed |= assign(s.service_catalog_updated_at, std::optional<std::int64_t>{});
    return changed;
  });
}

// Drops the list and its time as well, so old services are not shown beside the error.
void RuntimeStateStore::set_service_catalog_error(std::string error) {
  update([&](AppRuntimeState& s) {
    bool changed = false;
    changed |= assign(s.published_services, std::vector<PublishedServiceCatalogItem>{});
    changed |= assign(s.service_catalog_error, std::optional<std::string>(std::move(error)));
    changed |= assign(s.service_catalog_updated_at, std::optional<std::int64_t>{});
    return changed;
  });
}

void RuntimeStateStore::set_manual_disconnect_state(bool value) {
  update([&](AppRuntimeState& s) {
    bool changed = assign(s.is_manual_disconnect, value);
    // Only ever raised here: after true and then false, is_manual_disconnect is false while the
    // session flag stays true.
    if (value) changed |= assign(s.has_manually_disconnected_this_session, true);
    return changed;
  });
}

// Changes the name alone; an empty name is stored as an empty string, not as null.
void RuntimeStateStore::set_connected_server_name_state(std::string name) {
  update([&](AppRuntimeState& s) {
    return assign(s.connected_server_name, std::optional<std::string>(std::move(name)));
  });
}

// An absent value makes latestClientVersion null in the next event.
void RuntimeStateStore::set_latest_client_version(std::optional<LatestClientVersion> value) {
  update([&](AppRuntimeState& s) { return assign(s.latest_client_version, std::move(value)); });
}

// reset_connection() leaves this flag, so it outlasts a disconnect.
void RuntimeStateStore::set_has_tried_auto_connect_state(bool value) {
  update([&](AppRuntimeState& s) { return assign(s.has_tried_auto_connect_on_startup, value); });
}

}  // namespace zul
