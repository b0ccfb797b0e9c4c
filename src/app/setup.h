// The setup hook: everything that must be in place before the first command can arrive, in
// order: data folder, TUN device check, proxy clean-up, settings, AppState and its wiring, the
// local notification service, the managed state, the tray, the silent start.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/tun_check.h"
#include "src/core/app_state.h"

namespace zul {

inline constexpr const char* kSilentStartEvent = "check-auto-connect-on-silent-start";

// What the transport contributes to the hook.
struct ShellHooks {
  // Registers the state with the transport's command dispatch.
  std::function<void(const AppState&)> manage;
  // Builds the tray and starts its status loop; empty when the transport has none.
  std::function<Status(const AppState&)> build_tray;
  // The TUN device the engine's adapter opens.
  std::filesystem::path tun_device = platform::kTunDevicePath;
};

// Runs the hook; an error ends start-up.
Result<AppState> setup_app(const AppHandlePtr& app, const ShellHooks& hooks);

// Checks the TUN device that the engine's adapter opens and names it in ZUL_WINTUN_DLL for the
// engine. A missing device is an error; one that this process may not open is only logged (the
// page's administrator check tells the user).
Result<std::filesystem::path> prepare_tun_runtime(const std::filesystem::path& device);

// After 2 seconds, tells the page to try its start-up auto-connect.
void emit_silent_start_check(const AppHandlePtr& app);

}  // namespace zul
