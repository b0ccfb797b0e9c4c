// The update check: asks the configuration server for the latest client version, decides with
// the version rule whether it is newer, records the outcome and mirrors it into the runtime
// record. Failures travel in the reply; nothing is logged.
#pragma once

#include <chrono>

#include "src/core/replies.h"

namespace zul {

struct AppState;

struct UpdateCheckOptions {
  // The whole exchange, body included.
  std::chrono::milliseconds total_timeout{10000};
};

UpdateCheckResult run_update_check(AppState& state, const UpdateCheckOptions& options = {});

}  // namespace zul
