// The main window's tray behaviour shared by the close button, the tray and close_window.
#pragma once

#include <optional>
#include <string>

#include "src/core/app_state.h"

namespace zul {

inline constexpr const char* kTrayNotificationBody = "窗口已最小化到托盘，可通过托盘图标恢复。";

// Shows, restores and focuses the main window; a failure text for the user otherwise.
std::optional<std::string> show_main_window(const AppHandlePtr& app);
// Hides the window, then (when notify) tells the user where it went.
std::optional<std::string> hide_window_to_tray(const AppHandlePtr& app, MainWindow& window,
                                               bool notify);

}  // namespace zul
