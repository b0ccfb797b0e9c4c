// The slot through which start-up and shutdown reach the local notification service.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace zul {

struct NotificationServerSlot {
  std::mutex mutex;                              // guards the three fields below
  std::function<void()> shutdown;                // signals the service to stop
  std::optional<std::shared_future<void>> task;  // completes when the service has stopped
  bool starting = false;
};

}  // namespace zul
