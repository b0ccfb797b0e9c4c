/*
 * Only a failure to find or create the data folder, or to load settings, ends start-up; proxy
 * clean-up and notification service errors are logged and the run goes on.
 */
#include "src/setup.h"

#include "src/http_server.h"
#include "src/log.h"

namespace zul {

Result<AppState> setup_core(const AppHandlePtr& app) {
  auto logger = log::target(log::kRoot);
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  // create_directories reports no error for a folder that already exists, so later runs pass here
  // too.
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(Error(ec.message()).context("无法创建应用数据目录 " + dir->string()));

  if (auto r = cleanup_system_proxy(); !r) {
    logger->warn("清理残留系统代理设置失败：{}", r.error().chain());
  }

  auto settings = SettingsStore::load(*dir / "settings.json");
  if (!settings) return fail(settings.error());

  AppState state = app_state_new(*settings);
  wire_app_handle(state, app);

  if (!http_server_enabled(state.settings)) {
    logger->info("本地通知服务已被设置关闭");
  } else if (auto r = start_notification_service(app, state); !r) {
    logger->warn("启动本地通知服务失败：{}", r.error().chain());
  }
  return state;
}

}  // namespace zul
