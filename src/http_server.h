// The local notification service: receives peers' nudges and private messages.
#pragma once

#include "src/lib.h"

namespace zul {

// Binds the service's port and stores its shutdown signal and task in the state's slot; does
// nothing when the slot already holds a service.
Status start_notification_service(const AppHandlePtr& app, const AppState& state);

}  // namespace zul
