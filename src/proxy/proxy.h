// Area proxy: the local HTTP proxy, its PAC service and the system proxy settings.
//
// The proxy manager holds the proxy runtime state the page shows (sent as
// "proxy-runtime-state-updated"), the running proxy and the 2 s status loop. Start, the full
// switch-off and the outlet check run one at a time: overlapping starts would back up settings
// the other had just switched and leave a proxy behind that nothing restores.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system_proxy.h"
#include "src/core/app_handle.h"
#include "src/core/locked.h"
#include "src/core/records.h"
#include "src/core/replies.h"
#include "src/core/settings.h"

namespace zul {

struct AppRuntimeState;
struct ActiveProxy;

enum class ProxyStatus { Stopped, Starting, Running, WaitingForOutlet, Error };
const char* serialize_proxy_status(ProxyStatus s);

struct ProxyRuntimeState {
  ProxyStatus status = ProxyStatus::Stopped;
  std::optional<std::string> active_outlet_id;
  std::optional<ProxyOutlet> active_outlet;
  std::uint64_t matched_connections = 0;
  std::optional<std::string> last_error;
  // host:port of the running local proxy, for a program the user points at it by hand.
  std::optional<std::string> local_address;
  bool operator==(const ProxyRuntimeState&) const = default;
  Json to_json() const;
};

inline constexpr const char* kProxyStateEvent = "proxy-runtime-state-updated";
inline constexpr std::chrono::milliseconds kProxyStopWait{800};
inline constexpr std::chrono::milliseconds kProxyStatusPeriod{2000};

class ProxyManager {
 public:
  // Without a system-proxy store, the desktop's own (the file store in the settings' folder, with
  // GNOME's layer where it exists) is made on first use.
  explicit ProxyManager(SettingsStore settings,
                        std::shared_ptr<platform::SystemProxySettings> system = nullptr);
  ~ProxyManager();
  void set_app_handle(AppHandlePtr app);

  CommandResult start_proxy(const AppRuntimeState& runtime);
  // Stops the local proxy and restores the system proxy settings, stores the configuration as
  // disabled and leaves the state stopped. Always succeeds.
  CommandResult disable_proxy();
  // After a catalogue refresh: a proxy whose outlet left the list stops and waits.
  void check_selected_outlet(const AppRuntimeState& runtime);

  ProxyRuntimeState snapshot() const;
  void set_status_period(std::chrono::milliseconds period) { status_period_ = period; }

 private:
  struct StatusTask;
  void set_state(ProxyRuntimeState s);
  void emit(const ProxyRuntimeState& s);
  CommandResult fail_start(std::string text, const ProxyOutlet* outlet);
  void stop_active_proxy();
  void stop_status_task();
  void restart_status_task();
  CommandResult disable_locked();
  platform::SystemProxySettings& system();

  SettingsStore settings_;
  std::shared_ptr<platform::SystemProxySettings> system_;
  std::once_flag system_once_;
  std::shared_ptr<Locked<ProxyRuntimeState>> state_;
  std::shared_ptr<Locked<AppHandlePtr>> app_;
  Locked<std::shared_ptr<StatusTask>> status_task_;
  Shared<std::shared_ptr<ActiveProxy>> active_;  // the running proxy, at most one
  std::mutex lifecycle_;                         // serialises start, disable and the outlet check
  std::chrono::milliseconds status_period_ = kProxyStatusPeriod;
};

// Restores system proxy settings that an earlier run of this client left in place.
Status cleanup_system_proxy();

}  // namespace zul
