#include "src/core/notification.h"

#include "src/core/log.h"

namespace zul {

void notify_desktop(const AppHandlePtr& app, const std::string& title, const std::string& body) {
  Status r = app ? app->show_notification(title, body) : fail("no application handle");
  if (!r) {
    log::target("zul_client_lib::notification")->warn("显示系统通知失败：{}", r.error().message());
  }
}

}  // namespace zul
