#include "src/core/notification.h"

#include "src/core/log.h"

namespace zul {

void notify_desktop(const AppHandlePtr& app, const std::string& title, const std::string& body,
                    NotificationSource source) {
  Status r = !app                                 ? fail("no application handle")
             : source == NotificationSource::Peer ? app->show_peer_notification(title, body)
                                                  : app->show_notification(title, body);
  if (!r) {
    log::target("zul_client_lib::notification")->warn("显示系统通知失败：{}", r.error().message());
  }
}

}  // namespace zul
