// The runtime's pools: threads only while there is work, a burst of waiting tasks does not hold up
// a quick one, and the command dispatch puts its tasks where a wait cannot starve the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/app/assembly.h"
#include "src/app/command_table.h"
#include "src/core/runtime.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

using namespace std::chrono_literals;

// Waits for an event; the bound is generous because a loaded machine may take seconds to start
// a thread, and an event that never comes fails all the same.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// How long a quick piece of work took while others wait is checked twice: never held up (the
// 20 s bound above, which only starvation exceeds) and prompt (the median of several runs under a
// bound a loaded machine still meets, where one slow thread start does not decide).
constexpr int kLatencyRuns = 5;
// The median time of `once` (false: it was held up past the guard, and there is no median).
template <class F>
std::optional<std::chrono::milliseconds> median_of_runs(F&& once) {
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < kLatencyRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) return std::nullopt;
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// Holds every task that waits on it until opened. Tasks share it (std::make_shared, captured by
// value): release() wakes them, and a woken task still takes the mutex again inside wait() after
// the test has gone on, so the gate must live until the last task lets go of it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void wait() {
    std::unique_lock lock(m);
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ElasticPool, ThreadsComeWithWorkAndGoWhenIdle) {
  ElasticPool pool(64, 100ms);
  EXPECT_EQ(pool.threads(), 0u);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 20; ++i) pool.post([gate] { gate->wait(); });
  EXPECT_TRUE(eventually([&] { return gate->waiting.load() == 20; }));
  EXPECT_EQ(pool.threads(), 20u);
  // A quick task still runs while twenty wait, and promptly.
  const auto median = median_of_runs([&] {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    pool.post([ran] { *ran = true; });
    return eventually([&] { return ran->load(); });
  });
  gate->release();
  ASSERT_TRUE(median) << "a quick task was held up";
  EXPECT_LE(*median, 1000ms) << "median of " << kLatencyRuns << " quick tasks";
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(ElasticPool, BeyondTheCeilingWorkWaitsItsTurnInOrder) {
  ElasticPool pool(2, 1000ms);
  std::mutex m;
  std::vector<int> order;
  auto gate = std::make_shared<Gate>();
  pool.post([gate] { gate->wait(); });
  for (int i = 0; i < 5; ++i) {
    pool.post([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    });
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return order.size() == 5;
  }));
  EXPECT_LE(pool.threads(), 2u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  gate->release();
}

TEST(ElasticPool, StopDropsQueuedWorkAndJoinEndsEveryThread) {
  ElasticPool pool(1, 10s);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran{0};
  pool.post([gate] { gate->wait(); });
  pool.post([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return gate->waiting.load() == 1; }));
  pool.stop();
  gate->release();
  pool.join();
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(ran.load(), 0);
  pool.post([&] { ++ran; });  // refused after stop
  EXPECT_EQ(ran.load(), 0);
}

// Sixteen commands that wait (a start wait, a machine-code wait) and busy workers must not delay
// a quick command such as get_app_runtime_state: the dispatch's tasks get threads of their own.
// The tasks run on the process-wide runtime, which outlives this test, so everything they touch
// is theirs to share.
TEST(Dispatch, WaitingTasksDoNotHoldUpAQuickCommand) {
  testing::TempDir dir;
  auto app = std::make_shared<testing::FakeApp>();
  Dispatcher dispatcher(app);  // the runtime's own pools
  dispatcher.manage(app_state_new(*SettingsStore::load(dir.path / "settings.json")));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 16; ++i) (void)Runtime::get().spawn_blocking([gate] { gate->wait(); });
  for (int i = 0; i < 4; ++i) Runtime::get().spawn([gate] { gate->wait(); });
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 20; }));

  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
  };
  // Held up, it would never come while the gate is shut; not held up, it comes promptly.
  std::vector<Reply> replies;
  const auto median = median_of_runs([&] {
    auto answer = std::make_shared<Answer>();
    if (!dispatcher.invoke({"get_app_runtime_state", Json::object(), [answer](Reply r) {
                              std::lock_guard lock(answer->m);
                              answer->reply = std::move(r);
                              answer->cv.notify_all();
                            }}))
      return false;
    std::unique_lock lock(answer->m);
    if (!answer->cv.wait_for(lock, 20s, [&] { return answer->reply.has_value(); })) return false;
    replies.push_back(*answer->reply);
    return true;
  });
  gate->release();
  ASSERT_TRUE(median) << "a command was held up";
  EXPECT_LE(*median, 2000ms) << "median of " << kLatencyRuns << " commands";
  for (const auto& reply : replies) EXPECT_TRUE(reply.ok) << reply.value.dump();
}

}  // namespace
}  // namespace zul
