// Window and system commands, and the small shell commands that only touch the settings store
// and the runtime record.
#include "platform/system.h"
#include "src/app/window.h"
#include "src/connect/wexo_manager.h"
#include "src/core/command_bodies.h"
#include "src/core/log.h"
#include "src/core/notification.h"
#include "src/core/web_link.h"
#include "src/update/launch.h"
#include "src/update/update.h"

namespace zul {

// Only a missing window or a failed show is reported to the caller. Once the window is shown,
// failing to restore or focus it is logged and the call still succeeds. An empty optional means
// success.
std::optional<std::string> show_main_window(const AppHandlePtr& app) {
  auto window = app ? app->main_window() : nullptr;
  if (!window) return "主窗口不存在，无法打开主界面。";
  if (!window->show()) return "窗口操作：显示主窗口失败，请稍后重试。";
  auto logger = log::target(log::kRoot);
  if (auto r = window->unminimize(); !r) {
    logger->warn("窗口操作：恢复主窗口失败：{}", r.error().message());
  }
  if (auto r = window->set_focus(); !r) {
    logger->warn("窗口操作：聚焦主窗口失败：{}", r.error().message());
  }
  return std::nullopt;
}

std::optional<std::string> hide_window_to_tray(const AppHandlePtr& app, MainWindow& window,
                                               bool notify) {
  // The notification comes after the hide has succeeded, so the user is not told of a move to the
  // tray that did not happen.
  if (!window.hide()) return "窗口操作：最小化到托盘失败，请稍后重试。";
  if (notify) notify_desktop(app, kProductTitle, kTrayNotificationBody);
  return std::nullopt;
}

Result<CommandResult> app_exit(const AppHandlePtr& app, AppState& state) {
  state.spawn_exit(app, state);
  return CommandResult::ok();
}

Result<CommandResult> close_window(const AppHandlePtr& app, AppState& state) {
  // With an exit already under way, a further close request is acknowledged without spawning a
  // second exit or hiding the window.
  if (state.exit_flag->load()) return CommandResult::ok();
  if (!close_to_tray_enabled(state.settings)) {
    state.spawn_exit(app, state);
    return CommandResult::ok();
  }
  auto window = app ? app->main_window() : nullptr;
  if (!window) return CommandResult::failure("窗口操作：主窗口不存在，无法最小化到托盘。");
  if (auto e = hide_window_to_tray(app, *window, tray_notification_enabled(state.settings))) {
    return CommandResult::failure(*e);
  }
  return CommandResult::ok();
}

// Accepts one string or an array of strings and skips array elements of other types: ["a", 5, "b"]
// yields two candidates. An empty array, an array without strings or another JSON type fails as an
// invalid link.
Result<std::vector<std::string>> external_targets(const Json& url) {
  std::vector<std::string> targets;
  if (url.is_string()) {
    targets.push_back(url.get<std::string>());
  } else if (url.is_array()) {
    for (const auto& e : url) {
      if (e.is_string()) targets.push_back(e.get<std::string>());
    }
  }
  if (targets.empty()) return fail("无效的外部链接");
  // Each target is checked before the list is returned, so a single refused link rejects the whole
  // request and open_external opens none of them.
  for (const auto& t : targets) {
    if (auto refused = web_link_refusal(t)) return fail(std::string(*refused));
  }
  return targets;
}

Result<CommandResult> open_external(const Json& url) {
  auto targets = external_targets(url);
  if (!targets) return CommandResult::failure(targets.error().message());
  // Stops at the first link that cannot be opened; those opened before it stay open although the
  // command reports failure.
  for (const auto& t : *targets) {
    if (!platform::open_with_default_handler(t)) {
      return CommandResult::failure("外部链接：打开链接失败，请确认系统默认浏览器或关联程序可用");
    }
  }
  return CommandResult::ok();
}

// Besides answering the page, this copies the latest version into the runtime record. Without
// update information it passes an empty optional there. Failure text is filled only when an
// install outcome exists and says not installed.
Result<UpdateStatusResult> get_update_status(AppState& state) {
  auto snap = update_status_snapshot(*state.update_state);
  std::optional<LatestClientVersion> latest;
  if (snap.info) latest = LatestClientVersion{snap.info->latest_version, snap.info->download_url};
  state.runtime_state.set_latest_client_version(std::move(latest));
  std::optional<std::string> failure;
  if (snap.install_outcome && !snap.install_outcome->installed) {
    failure = install_failure_text(*snap.install_outcome);
  }
  return UpdateStatusResult{true,    snap.update_available,        snap.info, std::nullopt,
                            failure, installed_by_system_package()};
}

Result<CommandResult> set_connected_server_name(AppState& state, std::string server_name) {
  // The engine's session gets the name first, and the runtime record follows only on success, so a
  // refused change leaves the record as it was. The string is copied here because it is moved
  // below.
  auto r = state.engine_manager->set_session_server_name(server_name);
  if (r.success) state.runtime_state.set_connected_server_name_state(std::move(server_name));
  return r;
}

Result<bool> check_admin_privilege() {
  return platform::has_network_admin();
}

Result<CommandResult> show_notification(const AppHandlePtr& app, std::string title,
                                        std::string body) {
  notify_desktop(app, title, body);
  return CommandResult::ok();
}

Result<CommandResult> set_manual_disconnect(AppState& state, bool value) {
  state.runtime_state.set_manual_disconnect_state(value);
  return CommandResult::ok();
}

Result<CommandResult> set_has_tried_auto_connect_on_startup(AppState& state, bool value) {
  state.runtime_state.set_has_tried_auto_connect_state(value);
  return CommandResult::ok();
}

Result<Json> store_get(AppState& state, const std::string& key) {
  auto v = state.settings.get(key);
  // A key without a value yields JSON null and not an error, so the caller cannot tell it from a
  // stored null.
  return v ? *v : Json(nullptr);
}

Result<CommandResult> store_set_command(AppState& state, const std::string& key, Json value) {
  return store_set(state.settings, key, std::move(value));
}

}  // namespace zul
