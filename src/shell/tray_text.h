// The tray menu's two information lines and the tray's fixed texts.
#pragma once

#include <string>

#include "src/core/runtime_state.h"

namespace zul::shell {

inline constexpr const char* kTrayId = "zul-main-tray";
inline constexpr const char* kTrayStatusItem = "zul-tray-status";
inline constexpr const char* kTrayIpItem = "zul-tray-ip";
inline constexpr const char* kTrayOpenItem = "zul-tray-open";
inline constexpr const char* kTrayQuitItem = "zul-tray-quit";
inline constexpr const char* kTrayOpenText = "打开主界面";
inline constexpr const char* kTrayQuitText = "退出程序";

// "连接状态：已连接（name）" when connected to a named node, else "连接状态：<word>".
std::string tray_status_text(const AppRuntimeState& state);
// "内网 IP：<address>", or "内网 IP：未分配" without a (non-blank) address.
std::string tray_ip_text(const AppRuntimeState& state);

}  // namespace zul::shell
