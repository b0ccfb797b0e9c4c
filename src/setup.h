// The start-up steps that come before any command can run: data folder, adapter check, proxy
// clean-up, settings, AppState and its wiring, the local notification service.
#pragma once

#include "src/lib.h"

namespace zul {

// Builds the shared state for a run; an error ends start-up.
Result<AppState> setup_core(const AppHandlePtr& app);

}  // namespace zul
