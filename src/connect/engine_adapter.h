// The wexo engine's records as the client's reports (engine_adapter.cpp).
#pragma once

#include "engine/core/callback.h"
#include "src/connect/wexo_manager.h"

namespace zul {

EngineErrorReport engine_error_report(const wexo::ErrorInfo& info);

}  // namespace zul
