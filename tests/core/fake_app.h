// A recording application handle for tests of the core.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/core/app_handle.h"

namespace zul::testing {

// Keeps the name of every call in order and answers success, except for a hide while fail_hide is
// set. One lock covers recording and reading, so calls may come from another thread.
class FakeWindow : public MainWindow {
 public:
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status unminimize() override { return record("unminimize"); }
  Status set_focus() override { return record("focus"); }
  // Returns a copy made under the lock, so the list a test holds does not change while later calls
  // are recorded.
  std::vector<std::string> ops() {
    std::lock_guard lock(mutex);
    return ops_;
  }
  bool fail_hide = false;

 private:
  Status record(const char* op) {
    std::lock_guard lock(mutex);
    ops_.push_back(op);
    // The operation is stored before this check, so a refused hide still shows up in ops().
    if (fail_hide && std::string(op) == "hide") return fail("hide refused");
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> ops_;
};

class FakeApp : public AppHandle {
 public:
  // The event goes into both lists before fail_emit is looked at: a refused emit still counts in
  // event_count().
  Status emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
    journal.push_back("emit " + std::string(event));
    if (fail_emit) return fail("emit refused");
    return {};
  }
  Status show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    notifications.emplace_back(title, body);
    return {};
  }
  std::shared_ptr<MainWindow> main_window() override { return window; }
  void exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
    journal.push_back("exit");
  }
  size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // For tests whose exit runs on another thread.
  std::vector<int> exits() {
    std::lock_guard lock(mutex);
    return exit_codes;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<int> exit_codes;
  // Emits and exits share this one list, so a test can check which came first; events and
  // exit_codes alone cannot show that. Notifications are not entered here.
  std::vector<std::string> journal;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  bool fail_emit = false;
};

}  // namespace zul::testing
