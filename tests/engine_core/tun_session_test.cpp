// The adapter's read session: after a stop that gave up waiting for an old session's thread, the
// next session still registers its stop listener and reads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "engine/channel/socket.h"
#include "engine/tun_tap_device/fake_device.h"
#include "engine/tun_tap_device/helper.h"

namespace wexo {
namespace {

using namespace std::chrono_literals;

// An adapter whose read never returns on its own: shutdown() does not wake it; only the test's
// release() at the end does.
struct StuckTun : FakeTunDevice {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> reading{false};
  StuckTun() : FakeTunDevice(DeviceConfig{}) {}
  Result<std::size_t> receive(std::span<std::uint8_t>) override {
    reading.store(true);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return fail(Error::other(kInterfaceDisabled));
  }
  void shutdown() override {}
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Counts the reads its session makes.
struct CountingTun : FakeTunDevice {
  std::atomic<int> reads{0};
  CountingTun() : FakeTunDevice(DeviceConfig{}) {}
  Result<std::size_t> receive(std::span<std::uint8_t> b) override {
    ++reads;
    return FakeTunDevice::receive(b);
  }
};

// Counts the times it is told to write out what it kept back.
struct FlushCountingTun : FakeTunDevice {
  std::atomic<int> flushes{0};
  FlushCountingTun() : FakeTunDevice(DeviceConfig{}) {}
  Status flush() override {
    ++flushes;
    return {};
  }
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(TunSession, NextSessionStartsCleanlyAfterAStopThatGaveUp) {
  struct Case {
    const char* what;
    // The old session's thread is held back until after its stop gave up.
    bool held_before_registering;
  };
  const Case cases[] = {
      {"old session stuck in a read", false},
      {"old session's thread late to register", true},
  };
  for (const auto& c : cases) {
    auto sm = StopManager::create(nullptr);
    // The engine's other threads: the manager stops when its last worker goes.
    auto engine_thread = sm->add_listener("channel", nullptr);
    ASSERT_TRUE(engine_thread);
    auto created = create_channel({0}, UseChannelType::Relay, false, ConnectProtocol::UDP,
                                  std::nullopt, 0, LocalInterface{0}, nullptr, nullptr);
    ASSERT_TRUE(created) << c.what;
    auto ctx = created->context;
    auto gate = std::make_shared<std::latch>(1);
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto inputs = std::make_shared<TunSessionInputs>();
    inputs->stop_manager = sm;
    inputs->context = ctx;
    inputs->current_device = std::make_shared<CurrentDeviceCell>(CurrentDeviceInfo{});
    inputs->device_list = std::make_shared<PeerDeviceList>();
    inputs->stop_wait = 300ms;
    if (c.held_before_registering)
      inputs->session_thread_started = [gate, first] {
        if (first->exchange(false)) gate->wait();
      };
    TunDeviceHelper helper(std::make_shared<FakeTunFactory>(), std::make_shared<TunDeviceSlot>(),
                           inputs);

    auto stuck = std::make_shared<StuckTun>();
    ASSERT_TRUE(helper.start(stuck, false)) << c.what;
    if (!c.held_before_registering) ASSERT_TRUE(eventually([&] { return stuck->reading.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    helper.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.what << ": the wait is bounded";
    gate->count_down();
    // Give a late thread the moment it would need to register.
    std::this_thread::sleep_for(100ms);

    auto next = std::make_shared<CountingTun>();
    ASSERT_TRUE(helper.start(next, false)) << c.what;
    EXPECT_TRUE(eventually([&] { return next->reads.load() > 0; })) << c.what << ": no read thread";
    EXPECT_EQ(sm->worker_count(), 2u) << c.what << ": only the new session is registered";
    helper.stop();
    EXPECT_TRUE(eventually([&] { return sm->worker_count() == 1; })) << c.what;
    EXPECT_FALSE(stuck->reading.load() && c.held_before_registering)
        << c.what << ": a session stopped before it registered never reads";
    stuck->release();
    sm->stop();
  }
}

// Receive batches write checked segments as they lie in their frames and flush the slot's adapter
// at the end: an adapter that leaves the slot in between writes what it kept on its way out.
TEST(TunSession, AnAdapterLeavingTheSlotWritesWhatItKept) {
  auto slot = std::make_shared<TunDeviceSlot>();
  TunDeviceHelper helper(std::make_shared<FakeTunFactory>(), slot);
  auto first = std::make_shared<FlushCountingTun>();
  auto second = std::make_shared<FlushCountingTun>();
  ASSERT_TRUE(helper.start(first, false));
  ASSERT_TRUE(helper.start(first, false));
  EXPECT_EQ(first->flushes.load(), 0) << "the same adapter again hands nothing over";
  ASSERT_TRUE(helper.start(second, false));
  EXPECT_EQ(first->flushes.load(), 1);
  EXPECT_EQ(second->flushes.load(), 0);
  std::lock_guard lock(slot->mu);
  EXPECT_EQ(slot->device, second);
}

}  // namespace
}  // namespace wexo
