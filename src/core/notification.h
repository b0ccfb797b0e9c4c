// Desktop notifications: best effort, a failure is logged and never reaches the caller.
#pragma once

#include <string>

#include "src/core/app_handle.h"

namespace zul {

// Who asked: the client itself (the page, the tray), or a peer through the notification service.
enum class NotificationSource { Client, Peer };

void notify_desktop(const AppHandlePtr& app, const std::string& title, const std::string& body,
                    NotificationSource source = NotificationSource::Client);
// A peer's notice: the transport may keep it for its pages when the desktop cannot show it.
void notify_peer(const AppHandlePtr& app, const PeerNotice& notice);

}  // namespace zul
