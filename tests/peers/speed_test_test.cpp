// The speed test against a fake configuration source and a fake pinger.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "src/app/assembly.h"
#include "src/peers/speed_test.h"

namespace zul {
namespace {

// The process id in the path keeps test processes that run side by side from sharing a settings
// file. Cases within one process use the same path.
AppState test_state() {
  auto dir = std::filesystem::temp_directory_path() / ("peers-speed-" + std::to_string(::getpid()));
  auto settings = SettingsStore::load(dir / "settings.json");
  EXPECT_TRUE(settings.has_value());
  return app_state_new(*settings);
}

// Nodes by id: the address the fake configuration server hands out, or its failure.
struct FakeConfiguration {
  std::map<std::string, std::string> address;
  // When set, the matching step fails with this text; when empty, it succeeds.
  std::optional<std::string> machine_code_failure;
  std::optional<std::string> server_time_failure;
  // The counters are atomic because nodes are measured at the same time, so the callbacks may run
  // on several threads.
  std::atomic<int> server_time_calls{0};
  std::atomic<int> node_calls{0};
  std::mutex mutex;                                        // guards seen
  std::vector<std::pair<std::string, std::int64_t>> seen;  // machine code, server time

  // The callbacks hold a pointer to this object, so it must outlive the run that uses them.
  NodeConfigSource source() {
    return {
        .machine_code = [this](AppState&) -> Result<std::string> {
          if (machine_code_failure) return fail(*machine_code_failure);
          return std::string(64, 'a');
        },
        .server_time = [this](AppState&, const std::string&) -> Result<std::int64_t> {
          // Counted before the failure check, so a failed fetch shows up in the counter as well.
          ++server_time_calls;
          if (server_time_failure) return fail(*server_time_failure);
          return 1700000000123;
        },
        .node_config = [this](const std::shared_ptr<const ConfigServerClient>&,
                              const std::string& code, const std::string& id,
                              std::int64_t time) -> Result<ServerConfig> {
          ++node_calls;
          {
            // The lock covers only the shared list; the lookup below needs none, because the tests
            // fill address before the run and leave it alone during it.
            std::lock_guard lock(mutex);
            seen.emplace_back(code, time);
          }
          auto it = address.find(id);
          if (it == address.end()) {
            // Two layers on purpose: the cause "HTTP 404" inside and the context outside, so a
            // test can tell which of them reaches the entry.
            return fail(Error("HTTP 404").context("配置下发：配置服务器返回错误：节点不存在"));
          }
          ServerConfig c;
          c.server_id = id;
          c.server_ip = it->second;
          return c;
        },
    };
  }
};

// The address picks the outcome: a latency, a time-out, an answer without a readable latency, and
// unreachable for the rest.
PingOutcome fake_ping(const std::string& host) {
  if (host == "192.0.2.1") return {true, 12, std::nullopt, false};
  if (host == "192.0.2.2") return {false, std::nullopt, "测速超时", true};
  if (host == "192.0.2.3") return {true, std::nullopt, "无法解析延迟", false};
  return {false, std::nullopt, "节点不可达", false};
}

std::vector<std::string> ids_of(const SpeedTestResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.results) out.push_back(e.server_id);
  // Sorting makes the comparison independent of the order in which the entries come back.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SpeedTest, EntriesAndCounters) {
  AppState state = test_state();
  FakeConfiguration config;
  config.address = {{"fast", "192.0.2.1"}, {"slow", "192.0.2.2"}, {"odd", "192.0.2.3"}};
  // The repeated id is measured and reported twice, and the empty id still gets an entry, so six
  // ids give six results.
  SpeedTestRequest request{{"fast", "fast", "slow", "odd", "unknown", ""}};
  auto r = run_speed_test(state, request, config.source(), fake_ping);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success);
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"", "fast", "fast", "odd", "slow", "unknown"}));
  EXPECT_EQ(r->total_servers, 6u);
  // The three counters split the total without overlap: 2 + 1 + 3 = 6. A time-out is not also a
  // failure, while "odd" counts as failed although its ping reported success, because it has no
  // latency.
  EXPECT_EQ(r->success_count, 2u);
  EXPECT_EQ(r->timeout_count, 1u);
  EXPECT_EQ(r->fail_count, 3u);  // no latency, unknown id, empty id
  for (const auto& e : r->results) {
    Json j = e.to_json();
    if (e.server_id == "fast") {
      EXPECT_EQ(j.dump(), R"({"serverId":"fast","ping":12})");
    }
    if (e.server_id == "slow") {
      EXPECT_EQ(j.dump(), R"({"serverId":"slow","ping":null,"error":"测速超时","timeout":true})");
    }
    if (e.server_id == "odd") {
      // The timeout key appears only when it is true, and the error key only when there is an
      // error; ping is written as null when missing.
      EXPECT_EQ(j.dump(), R"({"serverId":"odd","ping":null,"error":"无法解析延迟"})");
    }
    if (e.server_id == "unknown") {
      EXPECT_EQ(e.error, "配置下发：配置服务器返回错误：节点不存在");  // outermost only
      EXPECT_FALSE(e.timeout);
    }
  }
  // One server time for the whole call, handed to every node with the machine code.
  EXPECT_EQ(config.server_time_calls, 1);
  for (const auto& [code, time] : config.seen) {
    EXPECT_EQ(code, std::string(64, 'a'));
    EXPECT_EQ(time, 1700000000123);
  }
}

TEST(SpeedTest, EmptyListStillFetchesTheClock) {
  AppState state = test_state();
  FakeConfiguration config;
  auto r = run_speed_test(state, SpeedTestRequest{}, config.source(), fake_ping);
  ASSERT_TRUE(r.has_value());
  // With no nodes the results are still written as an empty array, and the command succeeds.
  EXPECT_EQ(r->to_json().dump(),
            R"({"success":true,"results":[],"totalServers":0,"successCount":0,)"
            R"("timeoutCount":0,"failCount":0})");
  EXPECT_EQ(config.server_time_calls, 1);
}

TEST(SpeedTest, WholeCommandFailures) {
  struct {
    const char* what;
    std::optional<std::string> code_failure, time_failure;
    // The machine code comes first, so its failure leaves the server time unasked (0 calls), while
    // a failing server time has been asked once.
    int time_calls;
  } cases[] = {
      {"machine code", "设备识别：机器信息为空，无法生成机器码", std::nullopt, 0},
      {"server time", std::nullopt, "配置服务器：请求超时，请检查网络连接后重试", 1},
  };
  for (const auto& c : cases) {
    // Fresh state and counters for each case, so the expected call counts start from zero.
    AppState state = test_state();
    FakeConfiguration config;
    config.address = {{"fast", "192.0.2.1"}};
    config.machine_code_failure = c.code_failure;
    config.server_time_failure = c.time_failure;
    auto r = run_speed_test(state, SpeedTestRequest{{"fast"}}, config.source(), fake_ping);
    ASSERT_FALSE(r.has_value()) << c.what;
    // The failure of the source becomes the failure of the whole command with its text unchanged.
    EXPECT_EQ(r.error().message(), c.code_failure ? *c.code_failure : *c.time_failure);
    EXPECT_EQ(config.server_time_calls, c.time_calls) << c.what;
    EXPECT_EQ(config.node_calls, 0) << c.what;  // no node is tested
  }
}

TEST(SpeedTest, NodesAreMeasuredAtTheSameTime) {
  AppState state = test_state();
  FakeConfiguration config;
  const int n = 5;
  SpeedTestRequest request;
  for (int i = 0; i < n; ++i) {
    request.server_ids.push_back("n" + std::to_string(i));
    config.address["n" + std::to_string(i)] = "192.0.2.1";
  }
  // Every ping waits until all have started; one after another they would all give up.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  auto pinger = [&](const std::string& host) {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    // The wait releases the lock, so the other pings can enter and count themselves. The fifth
    // finds started == 5 and wakes the rest. Run in sequence, the first would see 1 for two
    // seconds and give up.
    bool all = cv.wait_for(lock, std::chrono::seconds(2), [&] { return started == n; });
    // Giving up is reported as a time-out, which lowers success_count below n and fails the test.
    return all ? fake_ping(host) : PingOutcome{false, std::nullopt, "测速超时", true};
  };
  auto r = run_speed_test(state, request, config.source(), pinger);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->success_count, static_cast<std::uint64_t>(n));
}

}  // namespace
}  // namespace zul
