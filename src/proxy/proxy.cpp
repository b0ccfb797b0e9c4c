/*
 * Starts and stops the local proxy and keeps its published state current. A start chooses an
 * online outlet, binds loopback listeners for the proxy and the PAC script, points the system
 * proxy at the script and spawns both services; a stop signals them, puts the system settings back
 * and waits for the tasks. State changes are stored and sent to the app, while a timer loop copies
 * in the running proxy's counters. Starting, disabling and the outlet check take lifecycle_, and
 * the helpers that tear a proxy down count on their caller holding it.
 */
#include "src/proxy/proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/config/json_text.h"
#include "src/core/app_state.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/runtime_state.h"
#include "src/proxy/config.h"
#include "src/proxy/local_proxy.h"
#include "src/proxy/outlet.h"
#include "src/proxy/pac.h"
#include "src/proxy/system_proxy.h"

namespace zul {

namespace {

auto logger() {
  return log::target("zul_client_lib::proxy");
}

// The PAC lists: trimmed, trailing dots removed, lower-cased, empty ones dropped.
std::vector<std::string> pac_patterns(const std::vector<std::string_view>& in) {
  std::vector<std::string> out;
  for (auto p : in) {
    std::string t = json_text::ascii_lower(json_text::trim_unicode(p));
    while (!t.empty() && t.back() == '.') t.pop_back();
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The views point into the strings of v, which must outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

// Holds what a stop needs to undo a start: the snapshot used to restore the system proxy, the
// signal that ends both services and the tasks to wait for. The stats are shared with the services
// and read by the status loop.
struct ActiveProxy {
  ProxySettingsSnapshot snapshot;
  std::shared_ptr<ShutdownSignal> shutdown;
  TaskHandle pac_task;
  TaskHandle proxy_task;
  std::shared_ptr<ActiveProxyStats> stats;
};

struct ProxyManager::StatusTask {
  explicit StatusTask(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  // Cancelling a timer ends only a wait already in progress. This flag also stops a loop that is
  // between two waits and would otherwise arm the timer again.
  std::atomic<bool> stopped{false};
};

namespace {

void emit_proxy_runtime_state(Locked<AppHandlePtr>& slot, const ProxyRuntimeState& s) {
  slot.with([&](AppHandlePtr& app) {
    // Until a handle is set the update is simply not sent; snapshot() still returns the stored
    // state.
    if (!app) return;
    if (auto r = app->emit(kProxyStateEvent, s.to_json()); !r) {
      logger()->debug("发送代理运行状态更新失败：{}", r.error().chain());
    }
  });
}

// One tick at once, then one per period, while the state is running: the running proxy's
// counters copied into the state and sent when they changed.
template <class Task>
asio::awaitable<void> proxy_status_loop(std::shared_ptr<Task> task,
                                        std::shared_ptr<Locked<ProxyRuntimeState>> state,
                                        std::shared_ptr<Locked<AppHandlePtr>> app,
                                        std::shared_ptr<Locked<std::shared_ptr<ActiveProxy>>> slot,
                                        std::chrono::milliseconds period) {
  while (!task->stopped) {
    std::uint64_t matched = 0;
    std::optional<std::string> last_error;
    if (auto a = slot->get()) {
      matched = a->stats->matched_connections.load();
      last_error = a->stats->last_error.get();
    }
    std::optional<ProxyRuntimeState> changed;
    // The status check and the counter update share one lock, so counters cannot slip into a state
    // that has just been replaced by one that is not running.
    bool running = state->with([&](ProxyRuntimeState& s) {
      if (s.status != ProxyStatus::Running) return false;
      if (s.matched_connections != matched || s.last_error != last_error) {
        s.matched_connections = matched;
        s.last_error = last_error;
        // The copy lets the update be sent after the state lock is released.
        changed = s;
      }
      return true;
    });
    if (!running) co_return;
    // The flag is read again because a stop may have come in since the loop condition was tested.
    if (changed && !task->stopped) emit_proxy_runtime_state(*app, *changed);
    task->timer.expires_after(period);
    // The wait's result is ignored: after a cancel the loop condition sees the flag and ends the
    // coroutine.
    co_await task->timer.async_wait(kAwait);
  }
}

}  // namespace

const char* serialize_proxy_status(ProxyStatus s) {
  switch (s) {
    case ProxyStatus::Stopped:
      return "stopped";
    case ProxyStatus::Starting:
      return "starting";
    case ProxyStatus::Running:
      return "running";
    case ProxyStatus::WaitingForOutlet:
      return "waitingForOutlet";
    case ProxyStatus::Error:
      return "error";
  }
  // Reached only for a value outside the enumeration.
  return "stopped";
}

Json ProxyRuntimeState::to_json() const {
  Json j = Json::object();
  j["status"] = serialize_proxy_status(status);
  // An optional without a value leaves its key out instead of writing null.
  if (active_outlet_id) j["activeOutletId"] = *active_outlet_id;
  if (active_outlet) j["activeOutlet"] = active_outlet->to_json();
  j["matchedConnections"] = matched_connections;
  if (last_error) j["lastError"] = *last_error;
  if (local_address) j["localAddress"] = *local_address;
  return j;
}

ProxyManager::ProxyManager(SettingsStore settings,
                           std::shared_ptr<platform::SystemProxySettings> system)
    : settings_(std::move(settings)),
      system_(std::move(system)),
      state_(make_shared_locked<ProxyRuntimeState>()),
      app_(make_shared_locked<AppHandlePtr>()),
      active_(make_shared_locked<std::shared_ptr<ActiveProxy>>()) {}

ProxyManager::~ProxyManager() {
  stop_status_task();
}

platform::SystemProxySettings& ProxyManager::system() {
  // An injected implementation wins; otherwise the platform default is made on first use.
  // call_once keeps two first callers from each creating one.
  std::call_once(system_once_, [this] {
    if (!system_) system_ = platform::default_system_proxy(settings_.path().parent_path());
  });
  return *system_;
}

void ProxyManager::set_app_handle(AppHandlePtr app) {
  app_->set(std::move(app));
}

ProxyRuntimeState ProxyManager::snapshot() const {
  return state_->get();
}

void ProxyManager::emit(const ProxyRuntimeState& s) {
  emit_proxy_runtime_state(*app_, s);
}

void ProxyManager::set_state(ProxyRuntimeState s) {
  // The state is stored before it is sent, so a listener that reacts by asking for a snapshot does
  // not get the previous one.
  state_->set(s);
  emit(s);
}

CommandResult ProxyManager::fail_start(std::string text, const ProxyOutlet* outlet) {
  ProxyRuntimeState s;
  s.status = ProxyStatus::Error;
  if (outlet) {
    s.active_outlet_id = outlet->id;
    s.active_outlet = *outlet;
  }
  // The text is copied here because the same message is moved into the command's result below.
  s.last_error = text;
  set_state(std::move(s));
  return CommandResult::failure(std::move(text));
}

CommandResult ProxyManager::start_proxy(const AppRuntimeState& runtime) {
  std::lock_guard lifecycle(lifecycle_);
  set_state(ProxyRuntimeState{ProxyStatus::Starting});
  if (!runtime.is_connected) return fail_start("代理：请先连接节点，再启动代理", nullptr);
  ProxyConfig config = load_proxy_config(settings_);
  config.enabled = true;
  if (auto e = validate_proxy_config(config)) return fail_start(*e, nullptr);

  auto outlets = online_proxy_outlets(runtime.published_services);
  if (outlets.empty()) {
    std::string text = "代理：当前没有在线代理出口，请确认 Olvesta 的代理服务已上报";
    ProxyRuntimeState s{ProxyStatus::WaitingForOutlet, config.outlet_id, std::nullopt, 0, text};
    set_state(std::move(s));
    return CommandResult::failure(std::move(text));
  }
  // The first outlet in catalogue order is the fallback when no id is saved or the saved one is
  // not online.
  ProxyOutlet outlet = outlets.front();
  for (const auto& o : outlets) {
    if (config.outlet_id && o.id == *config.outlet_id) {
      outlet = o;
      break;
    }
  }
  auto rules = expand_proxy_presets(config);
  if (!rules) return fail_start(rules.error().message(), nullptr);

  // The previous proxy must be down before the new one is switched on, so its snapshot is put back
  // before switch_system_proxy_on takes another.
  stop_active_proxy();

  auto upstream = build_outlet_upstream(outlet);
  if (!upstream) return fail_start(upstream.error().message(), &outlet);
  auto proxied = pac_patterns(rules->proxied_patterns);
  auto direct = pac_patterns(rules->direct_patterns);

  auto& io = Runtime::get().io();
  // The proxy listener is bound first because the script has to contain its port, and the PAC
  // listener next because the URL needs its port. Both exist before the system proxy is switched,
  // so the desktop is not sent to a port nobody has bound.
  auto proxy_listener = bind_loopback_listener(io, "系统代理：无法绑定本地代理监听端口");
  if (!proxy_listener) return fail_start(proxy_listener.error().message(), &outlet);
  error_code ec;
  auto proxy_ep = proxy_listener->local_endpoint(ec);
  if (ec) return fail_start("系统代理：无法读取本地代理监听地址", &outlet);
  // Brackets keep the colons of an IPv6 address apart from the port, as in "[::1]:8080".
  std::string proxy_address = proxy_ep.address().is_v6()
                                  ? "[" + proxy_ep.address().to_string() + "]"
                                  : proxy_ep.address().to_string();
  proxy_address += ":" + std::to_string(proxy_ep.port());
  // The script is held through a shared pointer because the PAC service goes on using it after
  // this function returns.
  auto script = std::make_shared<const std::string>(
      build_pac_script(views(proxied), views(direct), proxy_address));

  auto pac_listener = bind_loopback_listener(io, "系统代理：无法绑定本地 PAC 监听端口");
  if (!pac_listener) return fail_start(pac_listener.error().message(), &outlet);
  auto pac_ep = pac_listener->local_endpoint(ec);
  if (ec) return fail_start("系统代理：无法读取本地 PAC 监听地址", &outlet);
  std::string url = pac_url(pac_ep.port());

  // This is the last step that can make the start fail; a failure to save the configuration
  // further down is only logged. On an error here the listeners close when they go out of scope.
  auto snapshot = switch_system_proxy_on(system(), url);
  if (!snapshot) {
    logger()->warn("{}", snapshot.error().chain());
    return fail_start(snapshot.error().message(), &outlet);
  }

  auto active = std::make_shared<ActiveProxy>();
  active->snapshot = std::move(*snapshot);
  active->shutdown = std::make_shared<ShutdownSignal>();
  active->stats = std::make_shared<ActiveProxyStats>();
  active->pac_task =
      spawn_pac_service(io, std::move(*pac_listener), script, active->stats, active->shutdown);
  active->proxy_task = spawn_local_proxy(io, std::move(*proxy_listener), active->shutdown,
                                         std::move(*upstream), active->stats);
  // The slot is filled before the state becomes Running and the status loop starts, because the
  // loop takes its counters from this slot.
  active_->set(active);

  if (auto r = settings_.set(kProxyConfigKey, proxy_config_to_value(config)); !r) {
    logger()->warn("保存代理启用状态失败：{}", r.error().chain());
  }
  set_state(
      ProxyRuntimeState{ProxyStatus::Running, outlet.id, outlet, 0, std::nullopt, proxy_address});
  restart_status_task();
  logger()->info("代理已启动：出口 {}，PAC {}", outlet.id, url);
  return CommandResult::ok();
}

void ProxyManager::stop_active_proxy() {
  // The exchange empties the slot in one step, so a repeated stop finds nothing to do and the
  // status loop no longer sees the old counters.
  auto active = active_->exchange(nullptr);
  if (!active) return;
  active->shutdown->fire();
  if (auto r = switch_system_proxy_off(system(), active->snapshot); !r) {
    // The backup stays; start-up recovery restores from it at the next start.
    logger()->error("{}", r.error().chain());
    active->stats->last_error.set(r.error().message());
  }
  // The tasks were signalled before the settings were put back and are awaited only now, so they
  // can wind down in the meantime.
  await_proxy_tasks(active->pac_task, active->proxy_task, kProxyStopWait);
}

void ProxyManager::stop_status_task() {
  auto task = status_task_.exchange(nullptr);
  if (!task) return;
  // The flag is set before the cancel is posted, so a loop woken by the cancel sees it and ends.
  task->stopped = true;
  // A timer must not be used from two threads at once, so the cancel is posted to its executor.
  // The captured pointer keeps the timer alive until then.
  asio::post(task->timer.get_executor(), [task] { task->timer.cancel(); });
}

void ProxyManager::restart_status_task() {
  stop_status_task();
  auto task = std::make_shared<StatusTask>(Runtime::get().io());
  status_task_.set(task);
  // The loop is given shared pointers and not the manager itself, so it may still be finishing
  // after the manager is gone.
  asio::co_spawn(task->timer.get_executor(),
                 proxy_status_loop(task, state_, app_, active_, status_period_), asio::detached);
}

// Expects lifecycle_ to be held by the caller. The status loop is stopped first so that it sends
// no counter updates while the proxy is taken down.
CommandResult ProxyManager::disable_locked() {
  stop_status_task();
  stop_active_proxy();
  ProxyConfig config = load_proxy_config(settings_);
  config.enabled = false;
  if (auto r = settings_.set(kProxyConfigKey, proxy_config_to_value(config)); !r) {
    logger()->warn("保存代理停用状态失败：{}", r.error().chain());
  }
  set_state(ProxyRuntimeState{});
  return CommandResult::ok();
}

CommandResult ProxyManager::disable_proxy() {
  std::lock_guard lifecycle(lifecycle_);
  return disable_locked();
}

// Reacts to a changed catalogue or connection. Losing the node disables the proxy and saves that,
// while losing only the outlet stops the proxy but leaves the saved configuration as it was.
void ProxyManager::check_selected_outlet(const AppRuntimeState& runtime) {
  std::lock_guard lifecycle(lifecycle_);
  ProxyRuntimeState snap = snapshot();
  if (snap.status == ProxyStatus::Stopped) return;
  if (!runtime.is_connected) {
    disable_locked();
    return;
  }
  ProxyConfig config = load_proxy_config(settings_);
  if (!config.enabled && snap.status != ProxyStatus::Running) return;
  // The outlet in use goes before the saved choice, because a start may have fallen back to
  // another one.
  auto wanted = snap.active_outlet_id ? snap.active_outlet_id : config.outlet_id;
  if (!wanted) return;
  for (const auto& o : online_proxy_outlets(runtime.published_services)) {
    if (o.id == *wanted) return;
  }
  stop_status_task();
  stop_active_proxy();
  // The wanted id and the connection count are carried over, so the app can still show which
  // outlet is missing.
  set_state(ProxyRuntimeState{ProxyStatus::WaitingForOutlet, wanted, std::nullopt,
                              snap.matched_connections,
                              "代理：已选择的代理出口离线，请刷新出口后重新选择"});
}

Status cleanup_system_proxy() {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  // The temporary returned by default_system_proxy lives until the end of this full expression,
  // and so through the call that uses it.
  return cleanup_system_proxy(*platform::default_system_proxy(*dir));
}

}  // namespace zul
