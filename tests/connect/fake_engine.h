// A scripted engine behind the client's engine interface. Each instance plays a list of steps on
// a thread of its own (its reports to the callback), the way the engine reports from its own
// threads; the test reads back what the client asked of it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/connect/wexo_manager.h"

namespace zul::testing {

// The instance's own state; the handle and the script thread share it.
struct FakeCore {
  std::shared_ptr<EngineEvents> events;
  std::atomic<std::uint32_t> ip{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> stop_blocks{false};  // stop() never returns within the test's bound
  std::atomic<int> stop_calls{0};
  std::mutex mutex;  // guards peers and rts
  std::vector<EnginePeer> peers;
  std::map<std::uint32_t, std::int64_t> rts;

  void stop() {
    ++stop_calls;
    if (stop_blocks.load()) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop_requested.store(true);
    finish();
  }
  // Every part ended: the engine says so once.
  void finish() {
    if (!stopped.exchange(true)) events->stop();
  }
};

class FakeEngine : public EngineHandle {
 public:
  explicit FakeEngine(std::shared_ptr<FakeCore> core) : core_(std::move(core)) {}
  // The last handle gone: the engine stops.
  ~FakeEngine() override { core_->stop(); }

  std::uint32_t current_virtual_ip() override { return core_->ip.load(); }
  std::vector<EnginePeer> device_list() override {
    std::lock_guard lock(core_->mutex);
    return core_->peers;
  }
  bool is_connected() override { return core_->connected.load(); }
  bool is_stopped() override { return core_->stopped.load(); }
  std::optional<std::int64_t> route_rt(std::uint32_t ip) override {
    std::lock_guard lock(core_->mutex);
    auto it = core_->rts.find(ip);
    if (it == core_->rts.end()) return std::nullopt;
    return it->second;
  }
  void stop() override { core_->stop(); }
  bool wait_stop(std::chrono::milliseconds) override { return core_->stopped.load(); }

 private:
  std::shared_ptr<FakeCore> core_;
};

struct FakeConfig : EngineConfig {
  EngineSettings settings;
};

// One step of a script: after the delay, act on the engine's state and its callback.
struct Step {
  std::chrono::milliseconds delay{0};
  std::function<void(FakeCore&)> act;
};

inline Step registers(std::uint32_t ip, int delay_ms = 5) {
  return {std::chrono::milliseconds(delay_ms), [ip](FakeCore& c) {
            c.ip.store(ip);
            c.events->register_device({ip, 0xFFFFFF00u, (ip & 0xFFFFFF00u) | 1});
          }};
}
inline Step succeeds(int delay_ms = 5) {
  return {std::chrono::milliseconds(delay_ms), [](FakeCore& c) {
            c.events->create_tun({"Quorvane", "fake 1"});
            c.connected.store(true);
            c.events->success();
          }};
}
inline Step reports(EngineErrorReport e, int delay_ms = 5) {
  return {std::chrono::milliseconds(delay_ms), [e](FakeCore& c) { c.events->error(e); }};
}
inline Step stops_by_itself(int delay_ms = 5) {
  return {std::chrono::milliseconds(delay_ms), [](FakeCore& c) { c.finish(); }};
}

class FakeBackend : public EngineBackend {
 public:
  ~FakeBackend() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // The configuration constructor's checks that the client relies on.
  Result<std::shared_ptr<const EngineConfig>> make_config(const EngineSettings& s) override {
    {
      std::lock_guard lock(mutex_);
      settings.push_back(s);
    }
    auto in_range = [](const std::string& v) { return !v.empty() && v.size() <= 128; };
    if (!in_range(s.token)) return fail("token too long");
    if (!in_range(s.device_id)) return fail("device_id too long");
    if (!in_range(s.name)) return fail("name too long");
    const std::string prefix = "tcp://";
    if (s.server_address_str.rfind(prefix, 0) != 0) return fail("not tcp");
    auto addr = s.server_address_str.substr(prefix.size());
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || !parse_ipv4(addr.substr(0, colon))) {
      return fail("failed to resolve " + addr);
    }
    auto config = std::make_shared<FakeConfig>();
    config->settings = s;
    return config;
  }

  Result<std::shared_ptr<EngineHandle>> start(const EngineConfig&,
                                              std::shared_ptr<EngineEvents> events) override {
    if (construct_throws) throw std::runtime_error("constructor blew up");
    if (construct_error) return fail(*construct_error);
    auto core = std::make_shared<FakeCore>();
    core->events = std::move(events);
    {
      std::lock_guard lock(core->mutex);
      core->peers = peers;
      core->rts = rts;
    }
    core->stop_blocks.store(stop_blocks);
    auto engine = std::make_shared<FakeEngine>(core);
    std::lock_guard lock(mutex_);
    cores.push_back(core);
    handles.push_back(engine);
    threads_.emplace_back([core, script = script] {
      for (const auto& step : script) {
        std::this_thread::sleep_for(step.delay);
        if (core->stop_requested.load()) return;
        step.act(*core);
      }
    });
    return std::shared_ptr<EngineHandle>(engine);
  }

  std::shared_ptr<FakeCore> core(std::size_t i) {
    std::lock_guard lock(mutex_);
    return cores.at(i);
  }
  std::size_t instances() {
    std::lock_guard lock(mutex_);
    return cores.size();
  }
  bool handle_alive(std::size_t i) {
    std::lock_guard lock(mutex_);
    return !handles.at(i).expired();
  }

  // Set before a start.
  std::vector<Step> script;
  std::vector<EnginePeer> peers;
  std::map<std::uint32_t, std::int64_t> rts;
  std::optional<std::string> construct_error;
  bool construct_throws = false;
  bool stop_blocks = false;

  std::vector<EngineSettings> settings;

 private:
  std::mutex mutex_;  // guards settings, cores, handles, threads_
  std::vector<std::shared_ptr<FakeCore>> cores;
  std::vector<std::weak_ptr<FakeEngine>> handles;
  std::vector<std::thread> threads_;
};

// Short waits so that the suites run in well under a second each.
inline ManagerTimings fast_timings() {
  ManagerTimings t;
  t.poll = std::chrono::milliseconds(5);
  t.start_deadline = std::chrono::milliseconds(300);
  t.stop_wait = std::chrono::milliseconds(100);
  t.state_period = std::chrono::milliseconds(40);
  t.construct_limit = std::chrono::milliseconds(1000);
  t.stop_task_margin = std::chrono::milliseconds(200);
  return t;
}

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace zul::testing
