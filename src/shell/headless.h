// An application handle without a window: events are logged, notifications become log lines,
// and exit ends wait_for_exit(). Used when no transport runs and in tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "src/core/app_handle.h"

namespace zul {

class HeadlessApp final : public AppHandle {
 public:
  Status emit(std::string_view event, const Json& payload) override;
  Status show_notification(const std::string& title, const std::string& body) override;
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  void exit(int code) override;

  // Blocks until exit() has been called; returns its code.
  int wait_for_exit();

 private:
  std::mutex mutex_;  // guards code_
  std::condition_variable cv_;
  std::optional<int> code_;
};

}  // namespace zul
