// The engine's timer service: one thread, "Scheduler", runs every timed task in deadline order.
// Tasks are handed in through a bounded queue of 32 entries that never makes the caller wait; the
// thread moves them into a min-heap whenever it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/util/error.h"
#include "engine/util/stop_manager.h"

namespace wexo {

class Scheduler;
using SchedulerTask = std::move_only_function<void(Scheduler&)>;

class Scheduler {
 public:
  static constexpr std::size_t kQueueCapacity = 32;
  // Room for tasks that a periodic chain re-arms while the queue is full (see timeout_periodic).
  static constexpr std::size_t kOverflowCapacity = 64;

  // Hands in a task due after `delay`. False when refused (stopped, queue full, thread gone); the
  // task is then dropped unrun.
  bool timeout(std::chrono::nanoseconds delay, SchedulerTask task);

  // The same for the next run of a periodic chain. A full queue does not end the chain: the task
  // goes straight into the heap when the caller is the scheduler thread itself (the usual case of
  // a task re-arming itself), else into a small overflow list that the thread drains at its next
  // turn. Refused only when the scheduler has stopped or the overflow list is full too.
  bool timeout_periodic(std::chrono::nanoseconds delay, SchedulerTask task);

  bool is_stopped() const;

  struct State;

 private:
  friend Result<Scheduler> scheduler_start(std::shared_ptr<StopManager> manager);
  explicit Scheduler(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Creates the Scheduler, registers the stop listener "Scheduler" and starts its thread.
Result<Scheduler> scheduler_start(std::shared_ptr<StopManager> manager);

inline bool scheduler_timeout(Scheduler& s, std::chrono::nanoseconds delay, SchedulerTask task) {
  return s.timeout(delay, std::move(task));
}

}  // namespace wexo
