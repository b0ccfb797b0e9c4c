// The runtime's pools: threads only while there is work, a burst of waiting tasks does not hold up
// a quick one, and the command dispatch puts its tasks where a wait cannot starve the others.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/app/assembly.h"
#include "src/app/command_table.h"
#include "src/core/runtime.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Holds every task that waits on it until opened.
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
  Gate gate;
  for (int i = 0; i < 20; ++i) pool.post([&] { gate.wait(); });
  EXPECT_TRUE(eventually([&] { return gate.waiting.load() == 20; }));
  EXPECT_EQ(pool.threads(), 20u);
  // A quick task still runs while twenty wait.
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 1000ms));
  gate.release();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(ElasticPool, BeyondTheCeilingWorkWaitsItsTurnInOrder) {
  ElasticPool pool(2, 1000ms);
  std::mutex m;
  std::vector<int> order;
  Gate gate;
  pool.post([&] { gate.wait(); });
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
  gate.release();
}

TEST(ElasticPool, StopDropsQueuedWorkAndJoinEndsEveryThread) {
  ElasticPool pool(1, 10s);
  Gate gate;
  std::atomic<int> ran{0};
  pool.post([&] { gate.wait(); });
  pool.post([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return gate.waiting.load() == 1; }));
  pool.stop();
  gate.release();
  pool.join();
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(ran.load(), 0);
  pool.post([&] { ++ran; });  // refused after stop
  EXPECT_EQ(ran.load(), 0);
}

// Sixteen commands that wait (a start wait, a machine-code wait) and busy workers must not delay
// a quick command such as get_app_runtime_state: the dispatch's tasks get threads of their own.
TEST(Dispatch, WaitingTasksDoNotHoldUpAQuickCommand) {
  testing::TempDir dir;
  auto app = std::make_shared<testing::FakeApp>();
  Dispatcher dispatcher(app);  // the runtime's own pools
  dispatcher.manage(app_state_new(*SettingsStore::load(dir.path / "settings.json")));
  Gate gate;
  for (int i = 0; i < 16; ++i) (void)Runtime::get().spawn_blocking([&] { gate.wait(); });
  for (int i = 0; i < 4; ++i) Runtime::get().spawn([&] { gate.wait(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 20; }));

  std::mutex m;
  std::condition_variable cv;
  std::optional<Reply> reply;
  ASSERT_TRUE(dispatcher.invoke({"get_app_runtime_state", Json::object(), [&](Reply r) {
                                   std::lock_guard lock(m);
                                   reply = std::move(r);
                                   cv.notify_all();
                                 }}));
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return reply.has_value(); }));
  }
  gate.release();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->value.dump();
}

}  // namespace
}  // namespace zul
