/*
 * Checks the life cycle of StopManager: listeners register under unique names and get a Worker,
 * stop() or an early release runs them, and the final action runs once the last Worker is
 * released. Fixture records which listeners ran, in order, and how often the final action ran. The
 * tests hold their Workers in locals, so each test decides when a registration ends.
 */
#include "engine/util/stop_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace wexo {
namespace {

// The callbacks capture `this`, so a Fixture must stay where it was built. `sm` is declared last
// and is therefore destroyed before the fields they write to.
struct Fixture {
  std::vector<std::string> ran;
  int final_runs = 0;
  std::shared_ptr<StopManager> sm = StopManager::create([this] { ++final_runs; });
  // The name must be new and not empty, since the result is dereferenced even after a failed
  // check.
  Worker add(const std::string& n) {
    auto w = sm->add_listener(n, [this, n] { ran.push_back(n); });
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
};

TEST(StopManager, RegistrationErrors) {
  Fixture f;
  auto a = f.add("A");
  auto dup = f.sm->add_listener("A", [] {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "stop add_listener A name already exists");
  EXPECT_EQ(f.sm->worker_count(), 1u);
  f.sm->stop();
  // This manager is already stopped, yet the answer concerns the name: the name is checked before
  // the stopped state.
  auto empty = f.sm->add_listener("", [] {});
  EXPECT_EQ(empty.error().message, "name cannot be empty");
  auto late = f.sm->add_listener("B", [] {});
  EXPECT_EQ(late.error().message, "stopped");
}

TEST(StopManager, StopRunsListenersInOrderOnce) {
  Fixture f;
  auto a = f.add("A");
  auto b = f.add("B");
  auto c = f.add("C");
  f.sm->stop();
  f.sm->stop();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(f.sm->is_stopping());
  // stop() runs the listeners but not the final action, as three Workers are still held.
  EXPECT_EQ(f.final_runs, 0);
}

TEST(StopManager, EarlyReleaseRunsOwnListenerThenStopRunsTheRest) {
  Fixture f;
  auto a = f.add("A");
  auto b = f.add("B");
  auto c = f.add("C");
  // An early release runs B's own listener at once, and the later stop() must skip it: B, A, C.
  b.release();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"B"}));
  f.sm->stop();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"B", "A", "C"}));
}

TEST(StopManager, LastReleaseRunsFinalActionOnceAndWakesWaiters) {
  Fixture f;
  auto a = f.add("A");
  auto b = f.add("B");
  std::atomic<bool> woke{false};
  // Waits on another thread while the Workers are released here, to show that the last release
  // wakes a waiter long before its 5 s are up.
  std::thread waiter([&] { woke = f.sm->wait_timeout(std::chrono::seconds(5)); });
  a.release();
  EXPECT_EQ(f.final_runs, 0);
  EXPECT_EQ(f.sm->worker_count(), 1u);
  worker_stop_all(std::move(b));
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(f.final_runs, 1);
  EXPECT_EQ(f.sm->worker_count(), 0u);
  // With nothing left to wait for, even a zero limit succeeds.
  EXPECT_TRUE(f.sm->wait_timeout(std::chrono::seconds(0)));
}

// No stop() is called: each release runs its own listener, and the final action follows the last
// of them.
TEST(StopManager, LastReleaseWithoutStopRunsRemainingListenersFirst) {
  std::vector<std::string> order;
  auto sm = StopManager::create([&] { order.push_back("final"); });
  auto a = *sm->add_listener("A", [&] { order.push_back("A"); });
  auto b = *sm->add_listener("B", [&] { order.push_back("B"); });
  a.release();
  b.release();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "final"}));
}

TEST(StopManager, WaitIsBounded) {
  Fixture f;
  auto a = f.add("A");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.sm->wait_timeout(std::chrono::milliseconds(100)));
  // Asks for 90 ms rather than 100, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_FALSE(f.sm->wait_timeout(std::chrono::seconds(0)));
}

// No Worker was ever registered or released, so destroying the manager must not count as a
// finished stop.
TEST(StopManager, NeverStoppedManagerDropsFinalActionUnrun) {
  int runs = 0;
  {
    auto sm = StopManager::create([&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace wexo
