// The pieces of the start-up that the browser transport (in the executable) and the desktop
// transport (a module opened only when a window is wanted, src/shell/desktop_main.cpp) share.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "src/core/app_handle.h"
#include "src/core/app_state.h"
#include "src/shell/bridge.h"
#include "src/shell/single_instance.h"

namespace zul::shell {

// Time for the answer to the call that ended the client to be handed to its connection.
inline constexpr auto kReplyGrace = std::chrono::milliseconds(150);

sigset_t exit_signals();
// SIGINT and SIGTERM end the client through graceful_exit.
void watch_exit_signals(const AppHandlePtr& app, const AppState& state);
// Messages on the instance socket: a second start, or a bridge call from a script.
InstanceServer::Handler instance_handler(const AppHandlePtr& app,
                                         std::function<void(std::string, Bridge::Send)> bridge_call,
                                         std::string ui_url);

// The desktop module's entry point and its file name next to the executable. The entry answers
// the run's exit code, or kDesktopUnavailable when no display can be opened (nothing started).
inline constexpr const char* kDesktopModule = "quorvane-desktop.so";
inline constexpr const char* kDesktopEntry = "zul_desktop_main";
inline constexpr int kDesktopUnavailable = -1;
using DesktopEntry = int (*)(InstanceServer* instance);

}  // namespace zul::shell
