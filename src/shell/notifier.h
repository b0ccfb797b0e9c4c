// Desktop notifications through libnotify. When no notification service is reachable (no
// session bus, no daemon), the notification becomes a log line and the caller gets the error.
#pragma once

#include <string>

#include "src/core/error.h"

namespace zul::shell {

Status show_desktop_notification(const std::string& title, const std::string& body);

}  // namespace zul::shell
