// The application's assembly: builds the shared state from every area, gives the areas the
// event handle, and the exit routine that stops them.
#pragma once

#include <chrono>

#include "src/config/server.h"
#include "src/connect/wexo_manager.h"
#include "src/core/app_state.h"
#include "src/peers/notification_slot.h"
#include "src/proxy/proxy.h"
#include "src/update/update.h"

namespace zul {

AppState app_state_new(const SettingsStore& settings);

// Gives the areas that emit events the application handle, and links the engine manager to the
// runtime record.
void wire_app_handle(AppState& state, const AppHandlePtr& app);

// Bound on the wait for the local notification service to end.
inline constexpr std::chrono::milliseconds kNotificationStopWait{5000};

// The exit routine: runs once per process (the exit flag), stops the notification service, the
// proxy and the engine, each wait bounded, then ends the event loop with code 0.
void graceful_exit(const AppHandlePtr& app, AppState state,
                   std::chrono::milliseconds notification_wait = kNotificationStopWait);
// The exit routine as a task of its own, not waited for: the state's spawn_exit.
void spawn_graceful_exit(const AppHandlePtr& app, const AppState& state);

}  // namespace zul
