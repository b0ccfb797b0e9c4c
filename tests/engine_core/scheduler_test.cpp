/*
 * Tests the scheduler's deadline order, its limit of 32 queued tasks, periodic re-arming and
 * stopping, against the real clock. Tasks run on the scheduler's thread and push ids into
 * Recorder, while the test thread waits until enough have arrived and then compares the order.
 * Engine ties a scheduler to its StopManager and stops both when it goes out of scope.
 */
#include "engine/util/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace wexo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  void push(int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
    cv.notify_all();
  }
  // The predicate is tested before the first sleep, so pushes made before this call count too.
  // Returns false when the limit passes first.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return order.size() >= n; });
  }
};

struct Engine {
  std::shared_ptr<StopManager> sm = StopManager::create(nullptr);
  // Needs `sm`, which is why it is declared after it.
  Scheduler sched = *scheduler_start(sm);
  // Stops, then waits up to 2 s for the scheduler thread, because tasks hold references to locals
  // declared before the Engine.
  ~Engine() {
    sm->stop();
    sm->wait_timeout(2s);
  }
};

TEST(Scheduler, RunsTasksInDeadlineOrderNotBeforeTheirDeadlines) {
  Recorder r;
  Engine e;
  // Taken before a task is armed, so the time measured in a task can't come out shorter than its
  // delay through late sampling.
  auto start = Clock::now();
  struct Case {
    int id;
    std::chrono::milliseconds delay;
  };
  for (Case c : {Case{30, 300ms}, Case{3, 30ms}, Case{10, 100ms}}) {
    ASSERT_TRUE(e.sched.timeout(c.delay, [&, c](Scheduler&) {
      EXPECT_GE(Clock::now() - start, c.delay);
      r.push(c.id);
    }));
  }
  ASSERT_TRUE(r.wait_for_count(3, 2s));
  EXPECT_EQ(r.order, (std::vector<int>{3, 10, 30}));
}

TEST(Scheduler, FullQueueRefusesThe33rdAndRunsTheFirst32InOrder) {
  Recorder r;
  std::mutex gate;
  std::atomic<bool> blocker_running{false};
  Engine e;
  // Declared after `e`, so if an assertion returns early the gate opens before ~Engine waits for
  // the thread that the blocker holds.
  std::unique_lock hold(gate);
  // Occupies the scheduler thread. It must be running before the queue is filled, or it would
  // still take one of the 32 places itself.
  ASSERT_TRUE(e.sched.timeout(0ms, [&](Scheduler&) {
    blocker_running = true;
    std::lock_guard wait(gate);
  }));
  while (!blocker_running) std::this_thread::sleep_for(1ms);
  // Delays fall from 32 ms for i = 0 to 1 ms for i = 31, so deadline order is the reverse of
  // insertion order: 31 first, 0 last.
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(
        e.sched.timeout(std::chrono::milliseconds(32 - i), [&, i](Scheduler&) { r.push(i); }));
  EXPECT_FALSE(e.sched.timeout(0ms, [&](Scheduler&) { r.push(99); }));
  // A periodic chain is not ended by the full queue: its next run waits in the overflow list.
  EXPECT_TRUE(e.sched.timeout_periodic(100ms, [&](Scheduler&) { r.push(100); }));
  hold.unlock();
  // 32 queued tasks plus the first run of the periodic one.
  ASSERT_TRUE(r.wait_for_count(33, 2s));
  std::vector<int> expected;
  for (int i = 31; i >= 0; --i) expected.push_back(i);
  expected.push_back(100);
  EXPECT_EQ(r.order, expected);
}

TEST(Scheduler, PeriodicReArmOnSchedulerThreadSurvivesFullQueue) {
  // Everything the tasks touch outlives the scheduler thread: `e` is declared last.
  Recorder r;
  std::atomic<int> runs{0};
  // The function captures itself by reference to re-arm, so it has to outlive the last run. Runs 1
  // and 2 re-arm, and run 3 ends the chain.
  std::function<void(Scheduler&)> tick = [&](Scheduler& s) {
    if (++runs == 1) {
      // Fill the queue from inside a task: nothing can drain it until we return.
      for (int i = 0; i < 32; ++i) s.timeout(1h, [](Scheduler&) {});
      EXPECT_FALSE(s.timeout(1ms, [](Scheduler&) {}));
    }
    r.push(runs);
    // The queue is still full of one-hour tasks here, yet the periodic re-arm must be accepted
    // where a plain timeout was just refused.
    if (runs < 3) EXPECT_TRUE(s.timeout_periodic(5ms, [&](Scheduler& s2) { tick(s2); }));
  };
  Engine e;
  ASSERT_TRUE(e.sched.timeout(0ms, [&](Scheduler& s) { tick(s); }));
  ASSERT_TRUE(r.wait_for_count(3, 2s));
}

TEST(Scheduler, StopDropsPendingTasksAndRefusesNewOnes) {
  auto sm = StopManager::create(nullptr);
  auto sched = *scheduler_start(sm);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(sched.timeout(200ms, [&](Scheduler&) { ran = true; }));
  sm->stop();
  EXPECT_TRUE(sm->wait_timeout(1s));
  EXPECT_FALSE(sched.timeout(0ms, [&](Scheduler&) { ran = true; }));
  EXPECT_FALSE(sched.timeout_periodic(0ms, [&](Scheduler&) { ran = true; }));
  // Sleeps past the 200 ms deadline, so a task that survived the stop would have run by the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ran);
}

TEST(Scheduler, StopWakesAThreadWaitingForADeadline) {
  auto sm = StopManager::create(nullptr);
  auto sched = *scheduler_start(sm);
  ASSERT_TRUE(sched.timeout(1h, [](Scheduler&) {}));
  // Gives the thread time to begin waiting for the one-hour deadline. The stop must then wake it,
  // well within 500 ms.
  std::this_thread::sleep_for(20ms);
  auto t0 = Clock::now();
  sm->stop();
  EXPECT_TRUE(sm->wait_timeout(1s));
  EXPECT_LT(Clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace wexo
