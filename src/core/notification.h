// Desktop notifications: best effort, a failure is logged and never reaches the caller.
#pragma once

#include <string>

#include "src/core/app_handle.h"

namespace zul {

void notify_desktop(const AppHandlePtr& app, const std::string& title, const std::string& body);

}  // namespace zul
