// The installer launch: checks that the recorded package belongs to the update still available,
// copies it into a sealed memory file, verifies that copy's signature and starts exactly those
// bytes as an installer; the install command then ends the client.
#pragma once

#include <cstdint>

#include "platform/installer.h"
#include "src/core/app_handle.h"
#include "src/core/error.h"
#include "src/core/locked.h"
#include "src/core/replies.h"
#include "src/update/update.h"

namespace zul {

struct AppState;

// The whole check-and-start sequence; nothing in the state changes, no file is deleted.
Status launch_installer(const Locked<UpdateState>& state, platform::InstallerSpawner& spawner,
                        std::uint64_t max_size);

// launch_installer, then the exit routine in the background.
CommandResult run_install(const AppHandlePtr& app, AppState& state,
                          platform::InstallerSpawner& spawner);

}  // namespace zul
