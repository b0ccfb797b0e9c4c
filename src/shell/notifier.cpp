#include "src/shell/notifier.h"

#include <mutex>

#include <libnotify/notify.h>

#include "config/app_config.h"
#include "src/core/log.h"

namespace zul::shell {
namespace {

bool init_once() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = notify_init(std::string(config::kProductName).c_str()); });
  return ok;
}

}  // namespace

Status show_desktop_notification(const std::string& title, const std::string& body) {
  std::string error = "通知服务不可用";
  if (init_once()) {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* err = nullptr;
    bool shown = n && notify_notification_show(n, &err);
    if (err) {
      error = err->message;
      g_error_free(err);
    }
    if (n) g_object_unref(n);
    if (shown) return {};
  }
  log::target("zul_client_lib::notification")->info("通知（未能显示）：{}：{}", title, body);
  return fail(error);
}

}  // namespace zul::shell
