/*
 * Gathers the shared state of every area into one AppState, hands the areas the application
 * handle, and stops them in a fixed order at exit. Copies of the state share the same exit flag,
 * managers and notification slot through shared pointers, so the exit routine can work on its own
 * copy.
 */
#include "src/app/assembly.h"

#include "src/core/log.h"
#include "src/core/runtime.h"

namespace zul {

AppState app_state_new(const SettingsStore& settings) {
  AppState s{
      .settings = settings,
      .machine_code_cache = make_shared_locked<std::optional<std::string>>(),
      .config_server_client = config_server_client_new(),
      .runtime_state = RuntimeStateStore(),
      .connected_server = make_shared_locked<std::optional<ConnectedServerConfig>>(),
      .held_node = make_shared_locked<std::optional<ServerConfig>>(),
      .service_center_client = service_center_client_new(),
      .proxy_manager = std::make_shared<ProxyManager>(settings),
      .engine_manager = std::make_shared<WexoManager>(),
      .notification_server = std::make_shared<NotificationServerSlot>(),
      .update_state = make_shared_locked<UpdateState>(),
      .exit_flag = std::make_shared<std::atomic<bool>>(false),
      .spawn_exit = spawn_graceful_exit,
  };
  return s;
}

void wire_app_handle(AppState& state, const AppHandlePtr& app) {
  state.runtime_state.set_app_handle(app);
  state.proxy_manager->set_app_handle(app);
  state.engine_manager->set_app_handle(app);
  state.engine_manager->link_runtime_state(state.runtime_state);
}

void graceful_exit(const AppHandlePtr& app, AppState state,
                   std::chrono::milliseconds notification_wait) {
  // The first caller sets the shared flag and goes on; a later one returns at once, without
  // waiting for the first to finish.
  if (state.exit_flag->exchange(true)) return;
  auto logger = log::target(log::kRoot);

  std::function<void()> shutdown;
  std::optional<std::shared_future<void>> task;
  {
    // The hook and the future are taken out under the lock but used after it is released, so
    // nobody needing the slot is held up by a wait of up to 5000 ms.
    std::lock_guard lock(state.notification_server->mutex);
    shutdown = std::exchange(state.notification_server->shutdown, nullptr);
    task = std::exchange(state.notification_server->task, std::nullopt);
  }
  if (shutdown) shutdown();
  if (task && task->wait_for(notification_wait) != std::future_status::ready) {
    logger->warn("本地通知服务未在 {} 毫秒内停止，继续退出", notification_wait.count());
  }

  // Runs even when the notification wait ran out. The engine's stop result is dropped so that a
  // failure there cannot keep the process from exiting.
  state.proxy_manager->disable_proxy();
  (void)state.engine_manager->stop_kernel();
  if (app) app->exit(0);
}

void spawn_graceful_exit(const AppHandlePtr& app, const AppState& state) {
  // Captures copies, since the caller's references may be gone when the task runs.
  Runtime::get().spawn([app, state] { graceful_exit(app, state); });
}

}  // namespace zul
