/*
 * Runs tasks at their deadlines on one thread. Other threads put tasks into a queue under `mu`;
 * the worker moves them into a heap of its own and sleeps until the earliest deadline or a new
 * entry. Nothing is repeated here, even for timeout_periodic: a task receives the scheduler and
 * can schedule itself again. A stop sets a flag and wakes the worker, which drops the tasks still
 * waiting.
 */
#include "engine/util/scheduler.h"

#include <spdlog/spdlog.h>  // keeps this file out of the fuzz build, which has no spdlog

#include <algorithm>

#include "engine/util/log.h"
#include "engine/util/thread.h"

namespace wexo {

namespace {

using Clock = std::chrono::steady_clock;

struct TimedTask {
  SchedulerTask action;
  Clock::time_point deadline;
};

// The standard heap puts the largest element in front; comparing with > turns that round, so the
// earliest deadline is in front.
struct Later {
  bool operator()(const TimedTask& a, const TimedTask& b) const { return a.deadline > b.deadline; }
};

std::shared_ptr<spdlog::logger> lg() {
  static auto l = log::target("wexo::util::scheduler");
  return l;
}

}  // namespace

struct Scheduler::State {
  std::atomic<bool> stopped{false};
  // Guards `queue`, `overflow` and `receiver_alive`.
  std::mutex mu;
  std::condition_variable cv;
  // An empty optional is the wake-up marker.
  std::deque<std::optional<TimedTask>> queue;
  // Takes tasks from timeout_periodic when the queue is full; plain timeout refuses them instead.
  std::vector<TimedTask> overflow;
  bool receiver_alive = true;
  // The heap of the thread; touched only on the scheduler thread.
  std::vector<TimedTask> heap;
  // Until the worker stores its id this matches no running thread, so early callers go through the
  // queue.
  std::atomic<std::thread::id> thread_id{};
};

bool Scheduler::is_stopped() const {
  return st_->stopped.load();
}

bool Scheduler::timeout(std::chrono::nanoseconds delay, SchedulerTask task) {
  if (st_->stopped.load()) {
    lg()->error("定时任务执行停止");
    return false;
  }
  // Taken before the lock, so waiting for the mutex does not push the deadline back.
  auto deadline = Clock::now() + delay;
  std::lock_guard lock(st_->mu);
  if (!st_->receiver_alive) {
    lg()->error("定时任务执行停止 通道关闭");
    return false;
  }
  if (st_->queue.size() >= kQueueCapacity) {
    lg()->error("定时任务队列达到上限");
    return false;
  }
  st_->queue.emplace_back(TimedTask{std::move(task), deadline});
  st_->cv.notify_one();
  return true;
}

bool Scheduler::timeout_periodic(std::chrono::nanoseconds delay, SchedulerTask task) {
  if (st_->stopped.load()) {
    lg()->error("定时任务执行停止");
    return false;
  }
  auto deadline = Clock::now() + delay;
  // Tasks run with `mu` released, so a task may call this. No wake-up is needed, because the
  // worker looks at the heap again once the task returns.
  if (std::this_thread::get_id() == st_->thread_id.load()) {
    // On the scheduler thread the heap is ours: no queue place is needed at all.
    st_->heap.push_back(TimedTask{std::move(task), deadline});
    std::push_heap(st_->heap.begin(), st_->heap.end(), Later{});
    return true;
  }
  std::lock_guard lock(st_->mu);
  if (!st_->receiver_alive) {
    lg()->error("定时任务执行停止 通道关闭");
    return false;
  }
  if (st_->queue.size() < kQueueCapacity) {
    st_->queue.emplace_back(TimedTask{std::move(task), deadline});
  } else if (st_->overflow.size() < kOverflowCapacity) {
    lg()->error("定时任务队列达到上限");
    st_->overflow.push_back(TimedTask{std::move(task), deadline});
  } else {
    lg()->error("定时任务队列达到上限");
    return false;
  }
  st_->cv.notify_one();
  return true;
}

namespace {

// Moves everything waiting into the heap; false when the wake-up marker was among it.
bool drain_locked(Scheduler::State& st) {
  // Draining goes on past the marker, so the queue and overflow are empty on return either way.
  bool go_on = true;
  while (!st.queue.empty()) {
    auto entry = std::move(st.queue.front());
    st.queue.pop_front();
    if (!entry) {
      go_on = false;
      continue;
    }
    st.heap.push_back(std::move(*entry));
    std::push_heap(st.heap.begin(), st.heap.end(), Later{});
  }
  for (auto& t : st.overflow) {
    st.heap.push_back(std::move(t));
    std::push_heap(st.heap.begin(), st.heap.end(), Later{});
  }
  st.overflow.clear();
  return go_on;
}

void worker_loop(Scheduler::State& st, Scheduler& self) {
  for (;;) {
    {
      std::unique_lock lock(st.mu);
      if (!drain_locked(st)) return;
      if (st.heap.empty()) {
        st.cv.wait(lock, [&] { return !st.queue.empty() || !st.overflow.empty() || st.stopped; });
        if (st.stopped) return;
        continue;
      }
      if (st.stopped) return;
      auto now = Clock::now();
      auto due = st.heap.front().deadline;
      if (now < due) {
        // A new entry may be due before the one waited for, so any arrival ends the wait and the
        // loop drains and compares again.
        st.cv.wait_until(lock, due, [&] {
          return !st.queue.empty() || !st.overflow.empty() || st.stopped.load();
        });
        continue;
      }
    }
    std::pop_heap(st.heap.begin(), st.heap.end(), Later{});
    // Moved out before it runs, because the task may push onto the heap and reallocate it. The
    // lock is already released; otherwise a task calling timeout would deadlock on `mu`.
    TimedTask task = std::move(st.heap.back());
    st.heap.pop_back();
    if (task.action) task.action(self);
  }
}

}  // namespace

Result<Scheduler> scheduler_start(std::shared_ptr<StopManager> manager) {
  auto st = std::make_shared<Scheduler::State>();
  st->heap.reserve(Scheduler::kQueueCapacity);
  // The listener holds only a weak reference, so being registered with the manager does not keep
  // the state alive.
  std::weak_ptr<Scheduler::State> weak = st;
  auto worker = manager->add_listener("Scheduler", [weak] {
    if (auto s = weak.lock()) {
      s->stopped.store(true);
      // The worker tests the flag under this mutex before it sleeps. Notifying with the mutex held
      // means the wake-up cannot fall between that test and the wait.
      std::lock_guard lock(s->mu);
      // The marker only wakes the thread, which also reads the flag; a full queue needs no
      // marker, so the stop never waits here.
      if (s->queue.size() < Scheduler::kQueueCapacity) s->queue.emplace_back(std::nullopt);
      s->cv.notify_all();
    }
  });
  if (!worker) return fail(worker.error());
  Scheduler sched(st);
  auto w = std::make_shared<Worker>(std::move(*worker));
  auto started = spawn_named("Scheduler", [st, sched, w]() mutable {
    // Set before the loop, so that even the first task is recognised as running on this thread.
    st->thread_id.store(std::this_thread::get_id());
    worker_loop(*st, sched);
    st->stopped.store(true);
    {
      std::lock_guard lock(st->mu);
      // Changed under the same lock as the clearing. A caller that passed the `stopped` test
      // earlier is either cleared here or refused, and no task stays in a queue that nobody reads.
      st->receiver_alive = false;
      st->queue.clear();
      st->overflow.clear();
    }
    st->heap.clear();
    worker_stop_all(std::move(*w));
  });
  if (!started) {
    // Without its thread the scheduler is useless, and the whole manager is stopped, not just this
    // listener.
    manager->stop();
    return fail(started.error());
  }
  return sched;
}

}  // namespace wexo
