/*
 * Shows desktop notifications through the app handle; a failed Status, including the one made for
 * a null handle, becomes a logged warning, so callers get no result.
 */
#include "src/core/notification.h"

#include "src/core/log.h"

namespace zul {

void notify_desktop(const AppHandlePtr& app, const std::string& title, const std::string& body,
                    NotificationSource source) {
  if (source == NotificationSource::Peer) {
    // Returning here keeps a peer's message from also being shown by the general call below.
    notify_peer(app, PeerNotice{"message", "", title, body, false});
    return;
  }
  Status r = !app ? fail("no application handle") : app->show_notification(title, body);
  if (!r) {
    log::target("zul_client_lib::notification")->warn("显示系统通知失败：{}", r.error().message());
  }
}

void notify_peer(const AppHandlePtr& app, const PeerNotice& notice) {
  // Testing the handle first means a null one is never dereferenced.
  Status r = !app ? fail("no application handle") : app->show_peer_notification(notice);
  if (!r) {
    log::target("zul_client_lib::notification")->warn("显示系统通知失败：{}", r.error().message());
  }
}

}  // namespace zul
