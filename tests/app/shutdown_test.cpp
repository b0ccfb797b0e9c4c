/*
 * Runs graceful_exit against a fake app and checks what the fake recorded: the order of its
 * journal and the exit codes. A test may first put a shutdown callback or a task future into the
 * notification server area, which the exit has to call, wait for and clear. Copies of AppState
 * share their areas, so an exit started through one copy is seen through exit_flag in another, and
 * a second start adds nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "src/app/assembly.h"
#include "src/core/app_state.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

struct ExitFixture : ::testing::Test {
  AppState make_state() { return app_state_new(*SettingsStore::load(dir.path / "s.json")); }
  testing::TempDir dir;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
};

TEST_F(ExitFixture, StopsTheNotificationServiceFirstThenExitsOnce) {
  AppState state = make_state();
  std::promise<void> stopped;
  {
    // The block ends before the exits start, since this thread locks the same mutex again further
    // down.
    std::lock_guard lock(state.notification_server->mutex);
    // set_value throws if called twice, so the callback has to run once.
    state.notification_server->shutdown = [&] {
      std::lock_guard l(app->mutex);
      app->journal.push_back("notification shutdown");
      stopped.set_value();
    };
    state.notification_server->task = stopped.get_future().share();
  }
  AppState copy = state;
  graceful_exit(app, state);
  graceful_exit(app, copy);  // a second start finds the flag set
  EXPECT_EQ(app->journal, (std::vector<std::string>{"notification shutdown", "exit"}));
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
  EXPECT_TRUE(copy.exit_flag->load());
  std::lock_guard lock(state.notification_server->mutex);
  EXPECT_FALSE(state.notification_server->shutdown);
  EXPECT_FALSE(state.notification_server->task);
}

TEST_F(ExitFixture, WaitForAServiceThatNeverStopsIsBounded) {
  AppState state = make_state();
  // Has to outlive graceful_exit: destroying an unfulfilled promise makes its future ready with an
  // error, leaving nothing to wait for.
  std::promise<void> never;
  state.notification_server->task = never.get_future().share();
  auto t0 = std::chrono::steady_clock::now();
  graceful_exit(app, state, std::chrono::milliseconds(50));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
}

TEST_F(ExitFixture, WithoutServiceOrEngineStillExitsZero) {
  graceful_exit(app, make_state());
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
}

TEST_F(ExitFixture, ConcurrentStartersRunOneSequence) {
  AppState state = make_state();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { graceful_exit(app, state); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(app->exit_codes.size(), 1u);
}

TEST_F(ExitFixture, CopiesShareEveryArea) {
  AppState a = make_state();
  AppState b = a;
  a.exit_flag->store(true);
  EXPECT_TRUE(b.exit_flag->load());
  a.machine_code_cache->set(std::string("code"));
  EXPECT_EQ(b.machine_code_cache->get(), "code");
  wire_app_handle(b, app);  // wiring through one copy is seen through the other
  a.runtime_state.set_device_name("n");
  EXPECT_EQ(app->event_count(), 1u);
}

}  // namespace
}  // namespace zul
