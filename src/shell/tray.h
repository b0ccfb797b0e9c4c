// The tray icon (Ayatana AppIndicator) with its menu: two information lines kept current by a
// 2-second status loop, "打开主界面" and "退出程序".
#pragma once

#include "src/core/app_state.h"

namespace zul::shell {

// Builds the tray on the GTK main thread and starts its status loop.
Status build_tray(const AppHandlePtr& app, const AppState& state);

}  // namespace zul::shell
