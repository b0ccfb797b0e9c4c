/*
 * Brings the application from an empty process to a wired AppState, in a fixed order in which
 * later steps use what earlier ones produced. The data folder comes first because the settings and
 * the installer's outcome are looked up there, and the state is built from the loaded settings
 * before the notification service and the hooks receive it. Trouble with the folder, the TUN
 * device, the settings or the tray ends start-up, while a failed proxy clean-up, notification
 * service or window hiding is only logged.
 */
#include "src/app/setup.h"

#include <cstdlib>
#include <thread>

#include "platform/system.h"
#include "platform/tun_check.h"
#include "src/app/assembly.h"
#include "src/app/window.h"
#include "src/config/machine_token.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/peers/http_server.h"
#include "src/update/download.h"
#include "src/update/outcome.h"
#include "src/update/update.h"

namespace zul {

// Usable and NoPermission both leave the switch and reach the setenv call. Unavailable returns
// before it, so the variable is not set for a device that failed the check.
Result<std::filesystem::path> prepare_tun_runtime(const std::filesystem::path& device) {
  std::string error;
  switch (platform::check_tun_device(device, error)) {
    case platform::TunCheck::Usable:
      log::target(log::kRoot)->info("prepared wintun runtime at {}", device.string());
      break;
    case platform::TunCheck::NoPermission:
      // The capability does not open a device file its mode refuses: then the mode is the cause.
      if (platform::has_network_admin()) {
        log::target(log::kRoot)->warn(
            "{}；本进程已有 CAP_NET_ADMIN，是设备文件的权限不允许本用户读写（通常为 0666）", error);
      } else {
        log::target(log::kRoot)->warn("{}；连接节点需要 root 或 CAP_NET_ADMIN 权限", error);
      }
      break;
    case platform::TunCheck::Unavailable:
      return fail(error);
  }
  ::setenv("ZUL_WINTUN_DLL", device.c_str(), 1);
  return device;
}

void emit_silent_start_check(const AppHandlePtr& app) {
  // The wait runs in a spawned task, so setup_app can return its state in the meantime.
  Runtime::get().spawn([app] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)app->emit(kSilentStartEvent, Json(nullptr));
  });
}

namespace {

// The installer that the last update started has left its word: the log keeps it, and a failure
// is shown on the page until the next start.
void take_update_outcome(const std::filesystem::path& dir, AppState& state) {
  auto outcome = take_install_outcome(dir);
  if (!outcome) return;
  auto logger = log::target(log::kRoot);
  if (outcome->installed) {
    logger->info("更新安装完成：版本 {}（{}）", outcome->version, outcome->message);
  } else {
    logger->warn("{}（版本 {}）", install_failure_text(*outcome), outcome->version);
  }
  // The outcome is moved into the update state last, since the log lines above still read it.
  // get_update_status later takes the failure text from there.
  state.update_state->with([&](UpdateState& s) { s.install_outcome = std::move(outcome); });
}

void clear_update_folder() {
  auto folder = default_update_folder();
  if (!folder) return;
  if (const auto removed = remove_stale_packages(*folder); removed > 0) {
    log::target(log::kRoot)->info("已删除更新目录中不再使用的 {} 个安装包文件", removed);
  }
}

}  // namespace

Result<AppState> setup_app(const AppHandlePtr& app, const ShellHooks& hooks) {
  auto logger = log::target(log::kRoot);
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(Error(ec.message()).context("无法创建应用数据目录 " + dir->string()));

  if (auto warning = default_salt_warning()) logger->warn("{}", *warning);

  auto tun = prepare_tun_runtime(hooks.tun_device);
  if (!tun) return fail(tun.error());

  // Runs before the settings are loaded and the state exists, so it cannot depend on either.
  if (auto r = cleanup_system_proxy(); !r) {
    logger->warn("清理残留系统代理设置失败：{}", r.error().chain());
  }

  auto settings = SettingsStore::load(*dir / "settings.json");
  if (!settings) return fail(settings.error());

  AppState state = app_state_new(*settings);
  wire_app_handle(state, app);
  take_update_outcome(*dir, state);
  clear_update_folder();

  // Both switches are read once here; a later change to the settings does not alter the rest of
  // this run of the hook.
  bool http_server_on = http_server_enabled(state.settings);
  bool silent_start = silent_start_enabled(state.settings);

  if (!http_server_on) {
    logger->info("本地通知服务已被设置关闭");
  } else if (auto r = start_notification_service(app, state); !r) {
    logger->warn("启动本地通知服务失败：{}", r.error().chain());
  }

  if (hooks.manage) hooks.manage(state);

  if (hooks.build_tray) {
    if (auto r = hooks.build_tray(state); !r) return fail(r.error());
  }

  // The event is sent even when there is no main window or hiding it failed. Passing false for
  // notify suppresses the tray message.
  if (silent_start) {
    if (auto window = app->main_window()) {
      if (auto e = hide_window_to_tray(app, *window, false)) logger->warn("{}", *e);
    }
    emit_silent_start_check(app);
  }
  return state;
}

}  // namespace zul
