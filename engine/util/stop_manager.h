// The stop manager: every long-lived engine thread registers a named stop listener (whose action
// wakes that thread) and keeps the `Worker` it gets back until it ends. Stopping runs the
// listener actions in registration order; the release of the last `Worker` wakes the waiters and
// runs the final action (the callback's `stop`) once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/error.h"

namespace wexo {

class StopManager;

// Proof that a thread is registered; released exactly once (drop or worker_stop_all).
class Worker {
 public:
  Worker() = default;
  Worker(std::string name, std::shared_ptr<StopManager> manager)
      : name_(std::move(name)), manager_(std::move(manager)) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  Worker(Worker&& o) noexcept : name_(std::move(o.name_)), manager_(std::move(o.manager_)) {}
  Worker& operator=(Worker&& o) noexcept;
  ~Worker() { release(); }

  const std::string& name() const { return name_; }
  const std::shared_ptr<StopManager>& manager() const { return manager_; }
  // Runs the release steps now (no-op for an empty or already released Worker).
  void release();

 private:
  std::string name_;
  std::shared_ptr<StopManager> manager_;
};

class StopManager : public std::enable_shared_from_this<StopManager> {
 public:
  using Action = std::function<void()>;

  static std::shared_ptr<StopManager> create(Action final_action);

  Result<Worker> add_listener(const std::string& name, Action action);
  void stop();
  bool is_stopping() const { return stop_called_.load(); }
  // Waits at most about `limit` for the last Worker; true when none is left on return.
  bool wait_timeout(std::chrono::nanoseconds limit);
  std::size_t worker_count() const { return worker_count_.load(); }

 private:
  explicit StopManager(Action final_action) : final_action_(std::move(final_action)) {}
  friend class Worker;
  void worker_notify(const std::string& name);

  // Guards `stopped_` and `listeners_`; listener actions run with it held.
  std::mutex listeners_mu_;
  bool stopped_ = false;
  std::vector<std::pair<std::string, Action>> listeners_;

  std::atomic<std::size_t> worker_count_{0};

  // Guards `final_action_`.
  std::mutex final_mu_;
  Action final_action_;

  std::atomic<bool> stop_called_{false};

  // Guards nothing but the condition the waiters park on (worker_count_ reaching 0).
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
};

inline Result<Worker> stop_manager_add_listener(StopManager& m, const std::string& name,
                                                StopManager::Action action) {
  return m.add_listener(name, std::move(action));
}
inline void stop_manager_stop(StopManager& m) {
  m.stop();
}
// Stops the whole engine, then releases the thread's Worker.
void worker_stop_all(Worker worker);

}  // namespace wexo
