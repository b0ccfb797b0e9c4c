/*
 * Drives WexoManager against a scripted engine, so that starts, stops, retries and refusals are
 * checked without a network or root. A test loads a list of steps into the fake backend and calls
 * start_kernel; the script's thread then reports registration, success or errors through the
 * callback while the test thread waits for the outcome. Results are read from that outcome, the
 * manager's query, the linked runtime store and the events the fake app collected. The script and
 * the failure switches must be set before the start they are meant to shape, because the backend
 * reads them at that moment. Changes made on other threads are polled for with a time limit.
 */
#include <gtest/gtest.h>

#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "src/connect/wexo_manager.h"
#include "src/core/command_args.h"
#include "src/core/log.h"
#include "tests/connect/fake_engine.h"
#include "tests/core/fake_app.h"

namespace zul {
namespace {

using namespace std::chrono_literals;
using testing::ip4;

// Reaches the engine settings as device_id, where the fake backend accepts 1 to 128 bytes; 64
// fits.
const std::string kMachineCode(64, 'a');

// The address has to parse as IPv4, or the fake backend's make_config fails. Nothing connects to
// it. Two calls with the same device name give equal requests, which the tests of the same-node
// wait rely on.
StartWexoRequest request(std::string device = "desk-1") {
  return {"tok-1", std::move(device), "192.0.2.1", 29872, ""};
}

// Checks once more after the limit, so a condition met during the last 5 ms sleep is not missed.
// The result has to be tested by the caller, since running out of time only returns false.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 1000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

struct ManagerFixture : ::testing::Test {
  std::shared_ptr<testing::FakeBackend> backend = std::make_shared<testing::FakeBackend>();
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  RuntimeStateStore runtime;
  std::unique_ptr<WexoManager> manager;

  void SetUp() override {
    // The short timings give a start 300 ms before it times out and let the state loop run every
    // 40 ms; the delays in the tests below are chosen against these values.
    manager = std::make_unique<WexoManager>(backend, testing::fast_timings());
    manager->set_app_handle(app);
    manager->link_runtime_state(runtime);
  }
  // Ends the manager while the backend, the app and the runtime store are still whole, before any
  // member is destroyed.
  void TearDown() override { manager.reset(); }

  // Takes the app's lock because events can be added from the manager's or the script's threads
  // during the count. A payload without a status counts as an empty one.
  std::size_t events_with_status(const std::string& status) {
    std::lock_guard lock(app->mutex);
    std::size_t n = 0;
    for (const auto& [name, payload] : app->events) {
      if (name == "wexo-state-updated" && payload.value("status", "") == status) ++n;
    }
    return n;
  }
};

TEST_F(ManagerFixture, StartConfigurationOfTheClient) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel({"tok", "desk", "10.0.0.1", 8080, ""}, kMachineCode).success);
  const auto& s = backend->settings.at(0);
  EXPECT_EQ(s.server_address_str, "tcp://10.0.0.1:8080");
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.device_id, kMachineCode);
  EXPECT_EQ(s.name, "desk");
  EXPECT_EQ(s.client_version, "0.4.7-beta");
  EXPECT_EQ(s.password, std::optional<std::string>(""));  // present even when empty
  EXPECT_EQ(s.device_name, std::optional<std::string>("Quorvane"));
  // Linux interface names hold at most 15 characters besides the terminating zero.
  EXPECT_LE(std::string("Quorvane").size(), 15u);
  EXPECT_EQ(s.stun_server.size(), 4u);
  EXPECT_EQ(s.cipher_model, "chacha20_poly1305");
  EXPECT_EQ(s.use_channel_type, "relay");
  EXPECT_EQ(s.compressor, "lz4");
  EXPECT_TRUE(s.server_encrypt);
  EXPECT_FALSE(s.allow_wire_guard);
}

// Weak protections of the peer traffic are stated once when an instance starts: one warning in
// the log, and the line the page shows under the address.
TEST_F(ManagerFixture, WeakConfigurationsAreStatedAtTheStart) {
  // An absent password and an empty one are different cases: without a password the traffic counts
  // as unencrypted even under aes_gcm, while an empty one gives a key that can be computed. Plain
  // chacha20 is weak only while finger is off. When two weaknesses meet, as in the last row, both
  // texts are joined into one notice.
  const struct {
    const char* model;
    std::optional<std::string> password;
    bool finger;
    std::optional<std::string> notice;
  } cases[] = {
      {"chacha20_poly1305", "long password", false, std::nullopt},
      {"aes_gcm", "long password", false, std::nullopt},
      {"chacha20", "long password", true, std::nullopt},
      {"none", "long password", false, "安全提示：节点间流量未加密"},
      {"aes_gcm", std::nullopt, false, "安全提示：节点间流量未加密"},
      {"xor", "long password", false, "安全提示：节点间流量只做 XOR 混淆，不算加密"},
      {"chacha20_poly1305", "", false, "安全提示：网络密码为空，任何人都能算出密钥"},
      {"chacha20_poly1305", "", true, "安全提示：网络密码为空，任何人都能算出密钥"},
      {"chacha20", "long password", false,
       "安全提示：chacha20 未启用 Finger，数据包无人校验，可被篡改"},
      {"chacha20", "", false,
       "安全提示：网络密码为空，任何人都能算出密钥；chacha20 未启用 Finger，数据包无人校验，可被"
       "篡改"},
  };
  for (const auto& c : cases) {
    EngineSettings s = engine_settings_for(request(), kMachineCode);
    s.cipher_model = c.model;
    s.password = c.password;
    s.finger = c.finger;
    EXPECT_EQ(weak_configuration_notice(s), c.notice)
        << c.model << " password " << c.password.value_or("(none)") << " finger " << c.finger;
  }

  // The client's own start: the node's password decides.
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // The extra sink is hung on the client's own log target, so it captures what the manager writes
  // there. It has to come off again at the end, or it would go on collecting after this test.
  auto logger = log::target("zul_client_lib::wexo_manager");
  logger->sinks().push_back(ring);
  const struct {
    const char* password;
    std::optional<std::string> notice;
  } starts[] = {{"", "安全提示：网络密码为空，任何人都能算出密钥"},
                {"node password", std::nullopt}};
  for (const auto& c : starts) {
    backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
    auto out = manager->start_kernel({"tok", "desk", "192.0.2.1", 29872, c.password}, kMachineCode);
    ASSERT_TRUE(out.success);
    EXPECT_EQ(out.notice, c.notice) << "password '" << c.password << "'";
    std::vector<std::string> warnings;
    for (const auto& line : ring->last_formatted()) {
      if (line.find("[warning]") != std::string::npos) warnings.push_back(line);
    }
    if (c.notice) {
      // A start brings several engine reports, but the weakness must be logged exactly once.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(*c.notice), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("chacha20_poly1305"), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // A live instance would refuse the next start, so each case stops its own.
    ASSERT_TRUE(manager->stop_kernel());
    // A fresh buffer replaces the old one, which is the last sink in the list; otherwise the
    // warning of the first start would be counted again in the second, which expects none.
    ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger->sinks().back() = ring;
  }
  logger->sinks().pop_back();
}

TEST_F(ManagerFixture, StartSucceedsWithTheRegisteredAddress) {
  // The steps run in order with 5 ms before each: the address is registered first, then the
  // success is reported. The address is the integer 0xC6336402, and the outcome must give it back
  // in dotted form.
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  auto out = manager->start_kernel(request(), kMachineCode);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.ip, "198.51.100.2");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(manager->query_engine_info().status, "connected");
  EXPECT_EQ(runtime.snapshot().connected_ip, "198.51.100.2");
  // At least one rather than exactly one, since the manager may report the same status more than
  // once during a start.
  EXPECT_GE(events_with_status("connecting"), 1u);
  EXPECT_GE(events_with_status("connected"), 1u);
}

// Early engine reports: a definitive error or a refused/unreachable connect ends the start at
// once; a plain drop or a brief failure keeps it waiting, so the engine's next attempt can save it.
TEST_F(ManagerFixture, EarlyReportsThatEndAStartAndThoseThatDoNot) {
  using K = EngineErrorKind;
  // Builds the text of a failed connect. The kind is Disconnect in each case, so only the cause at
  // the end, such as "Connection refused", tells a final failure from one worth waiting out.
  const auto kConnect = [](const char* cause) {
    return EngineErrorReport{K::Disconnect, std::string("connect:192.0.2.1:29872,error:") + cause,
                             std::nullopt};
  };
  struct Case {
    const char* what;
    EngineErrorReport report;
    std::optional<std::string> ends_with;  // none: the later success wins
  };
  // Only the refused and the unreachable connect end the start among the Disconnect reports; a
  // timeout, a reset, a lost route or a bare disconnect leaves ends_with empty, and the later
  // success must then win.
  const Case cases[] = {
      {"refused", kConnect("Connection refused"),
       "内核异常：服务器拒绝连接，请确认节点服务正在运行"},
      {"unreachable", kConnect("No route to host"), "内核异常：网络不可达，请检查本机网络连接"},
      {"token", {K::TokenError, std::nullopt, std::nullopt}, "连接令牌无效"},
      {"address pool", {K::AddressExhausted, std::nullopt, std::nullopt}, "可分配地址已耗尽"},
      {"plain disconnect", {K::Disconnect, std::nullopt, std::nullopt}, std::nullopt},
      {"route lost", {K::Disconnect, "server route lost", std::nullopt}, std::nullopt},
      {"connect timed out", kConnect("Connection timed out"), std::nullopt},
      {"connect reset", kConnect("Connection reset by peer"), std::nullopt},
      {"warning", {K::Warn, "read timed out", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The engine's retry succeeds 100 ms after the report, well inside the 300 ms deadline.
    backend->script = {testing::reports(c.report), testing::registers(ip4(198, 51, 100, 2), 100),
                       testing::succeeds()};
    auto out = manager->start_kernel(request(), kMachineCode);
    // A start that failed has to leave the manager free, as the next case starts on the same
    // manager without a stop in between.
    if (c.ends_with) {
      EXPECT_FALSE(out.success) << c.what;
      EXPECT_EQ(out.error, c.ends_with) << c.what;
    } else {
      EXPECT_TRUE(out.success) << c.what << ": " << out.error.value_or("");
      EXPECT_EQ(out.ip, "198.51.100.2") << c.what;
      ASSERT_TRUE(manager->stop_kernel()) << c.what;
    }
  }
}

TEST_F(ManagerFixture, StartFailuresAndTheirTexts) {
  struct Case {
    const char* what;
    std::vector<testing::Step> script;
    std::string device = "desk-1";
    std::optional<std::string> construct_error;
    bool construct_throws = false;
    const char* error;
  };
  using K = EngineErrorKind;
  // The rows follow the stages of a start. An empty name and one of 43 * 3 = 129 bytes fail in
  // make_config, whose limit is 128; the next two fail or throw while the engine is constructed;
  // the others fail while the manager waits for the engine. A warning alone does not end a start,
  // but it changes the text when the engine then stops. An empty script never reports, so only the
  // deadline ends that start.
  const Case cases[] = {
      {"empty name", {}, "", std::nullopt, false, "内核启动：构建连接配置失败"},
      {"129 bytes",
       {},
       std::string(43 * 3, 'x'),
       std::nullopt,
       false,
       "内核启动：构建连接配置失败"},
      {"constructor", {}, "desk-1", "bind failed", false, "内核启动：创建 WEXO 实例失败"},
      {"task", {}, "desk-1", std::nullopt, true, "内核启动：等待内核启动任务失败"},
      {"token",
       {testing::reports({K::TokenError, std::nullopt, std::nullopt})},
       "desk-1",
       std::nullopt,
       false,
       "连接令牌无效"},
      {"refused",
       {testing::reports(
           {K::Disconnect, "connect:192.0.2.1:29872,error:Connection refused", std::nullopt})},
       "desk-1",
       std::nullopt,
       false,
       "内核异常：服务器拒绝连接，请确认节点服务正在运行"},
      {"stopped", {testing::stops_by_itself()}, "desk-1", std::nullopt, false, "内核已停止"},
      {"stopped after error",
       {testing::reports({K::Warn, "odd", std::nullopt}), testing::stops_by_itself()},
       "desk-1",
       std::nullopt,
       false,
       "内核异常：发生未知内核错误，请查看客户端日志"},
      {"silent server", {}, "desk-1", std::nullopt, false, "内核连接服务器超时"},
  };
  // All three backend settings are overwritten for each case, so a failure switched on for one row
  // does not leak into the next.
  for (const auto& c : cases) {
    backend->script = c.script;
    backend->construct_error = c.construct_error;
    backend->construct_throws = c.construct_throws;
    // Timed because an early failure must not wait for the deadline: the 250 ms bound below lies
    // under the 300 ms start deadline.
    auto before = std::chrono::steady_clock::now();
    auto out = manager->start_kernel(request(c.device), kMachineCode);
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(out.success) << c.what;
    EXPECT_EQ(out.error, c.error) << c.what;
    EXPECT_FALSE(out.ip) << c.what;
    // Only the silent server waits for the deadline.
    if (std::string(c.what) != "silent server") EXPECT_LT(took, 250ms) << c.what;
    // Nothing is left held.
    EXPECT_EQ(manager->query_engine_info().error, "没有正在运行的内核") << c.what;
  }
  // Rows that fail before or during construction add no instance, so five of the nine are looked
  // at here. Their handles may be released on another thread, hence the polling.
  for (std::size_t i = 0; i < backend->instances(); ++i) {
    EXPECT_TRUE(eventually([&] { return !backend->handle_alive(i); })) << i;
  }
}

TEST_F(ManagerFixture, ALiveInstanceRefusesASecondStart) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // The refused start must not reach the backend: the instance count stays at 1 and the running
  // engine is not asked to stop.
  auto out = manager->start_kernel(request(), kMachineCode);
  EXPECT_EQ(out.error, "已有内核正在运行");
  EXPECT_EQ(backend->instances(), 1u);
  EXPECT_FALSE(backend->core(0)->stop_requested.load());
  EXPECT_EQ(manager->query_engine_info().status, "connected");
}

// An instance that lost its server and retries is kept for a request of the same node: the
// wait ends with its return, or with its stop, or at the bound with the instance still running.
TEST_F(ManagerFixture, ARetryingInstanceOfTheSameNodeIsKeptAndAwaited) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // Holding the core does not keep the engine handle alive; the backend watches the handle itself
  // through a weak pointer.
  auto core = backend->core(0);
  core->connected.store(false);  // the server went away; the engine retries
  // An empty result means that the held instance is not for this request. Here the device name
  // differs, and in the next call the token.
  EXPECT_FALSE(manager->await_same_kernel(request("desk-2"), 50ms)) << "another device name";
  EXPECT_FALSE(manager->await_same_kernel({"tok-2", "desk-1", "192.0.2.1", 29872, ""}, 50ms));

  // At the bound the result is present but failed, which sets it apart from the empty one above,
  // and the engine is left running to go on with its retries.
  auto timed_out = manager->await_same_kernel(request(), 50ms);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(timed_out->success);
  EXPECT_EQ(timed_out->error, "内核连接服务器超时");
  EXPECT_FALSE(core->stop_requested.load());

  // Only the flag changes after 60 ms and no report is sent, so the wait has to notice the return
  // by looking at the engine.
  std::thread back([&] {
    std::this_thread::sleep_for(60ms);
    core->connected.store(true);
  });
  auto healed = manager->await_same_kernel(request(), 2000ms);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread would terminate the process.
  back.join();
  ASSERT_TRUE(healed);
  EXPECT_TRUE(healed->success);
  EXPECT_EQ(healed->ip, "198.51.100.2");
  EXPECT_EQ(backend->instances(), 1u);

  // The same wait again, now ended by a stop from another thread well before its 2 s bound.
  core->connected.store(false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(60ms);
    (void)manager->stop_kernel();
  });
  auto stopped = manager->await_same_kernel(request(), 2000ms);
  stopper.join();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->success);
  EXPECT_FALSE(manager->await_same_kernel(request(), 50ms)) << "nothing held any more";
}

TEST_F(ManagerFixture, AStoppedInstanceIsReplacedByTheNextStart) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // Marks the engine stopped and reports it through the callback without any stop call from the
  // manager, so the manager still holds the dead session when the next start comes.
  backend->core(0)->finish();  // the engine ends on its own
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  EXPECT_EQ(backend->instances(), 2u);
  EXPECT_TRUE(eventually([&] { return !backend->handle_alive(0); }));
  EXPECT_TRUE(backend->handle_alive(1));
}

TEST_F(ManagerFixture, StopTakesTheInstanceOutAndStopsIt) {
  // With nothing to stop, both calls succeed: the outcome is told only by the message and by
  // stopped and killed being false.
  auto none = manager->stop_kernel();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "没有正在运行的内核");
  EXPECT_FALSE(none->stopped);
  auto step = manager->stop_kernel_step();
  EXPECT_TRUE(step.success);
  EXPECT_FALSE(step.killed);

  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  step = manager->stop_kernel_step();
  EXPECT_TRUE(step.success);
  EXPECT_TRUE(step.killed);
  // A lower bound, since the fake handle calls stop again from its destructor.
  EXPECT_EQ(backend->core(0)->stop_calls.load() >= 1, true);
  EXPECT_TRUE(eventually([&] { return !backend->handle_alive(0); }));
  // Naming the session works only while one is held, so this failure shows that the slot is empty.
  EXPECT_EQ(manager->set_session_server_name("n").error, "没有正在运行的内核");
  EXPECT_GE(events_with_status("disconnected"), 1u);
}

TEST_F(ManagerFixture, AStopTaskThatDoesNotEndIsAFailureAndTheSlotIsEmpty) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  // The fake's stop now sleeps 600 ms, longer than the 100 ms stop wait and the 200 ms task margin
  // together, so the manager gives up first.
  backend->stop_blocks = true;
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  auto step = manager->stop_kernel_step();
  EXPECT_FALSE(step.success);
  EXPECT_FALSE(step.killed);
  EXPECT_EQ(step.error, "内核停止：停止内核任务失败");
  EXPECT_EQ(manager->query_engine_info().error, "没有正在运行的内核");
  // Let the slow stop finish before the fixture goes.
  EXPECT_TRUE(eventually([&] { return backend->core(0)->stopped.load(); }, 3000ms));
}

TEST_F(ManagerFixture, AStopDuringTheStartWaitEndsTheWait) {
  // Naming the session succeeds as soon as the start has filled the slot, which is the signal to
  // stop it. The script is empty, so without this stop the start would run into its deadline and
  // return the timeout text instead.
  std::thread stopper([&] {
    eventually([&] { return manager->set_session_server_name("x").success; });
    (void)manager->stop_kernel();
  });
  auto out = manager->start_kernel(request(), kMachineCode);
  stopper.join();
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error, "内核已停止");
}

TEST_F(ManagerFixture, StateLoopEmitsWhileRunningAndEndsWithTheEngine) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // Counted after the start has returned, so that the growth checked below comes from the state
  // loop.
  auto before = app->event_count();
  {
    auto core = backend->core(0);
    // The loop reads the peer list from its own thread through the same mutex.
    std::lock_guard lock(core->mutex);
    core->peers = {{"peer", "0.4.7", ip4(198, 51, 100, 3), true}};
  }
  // The loop notices the new peer without any report from the engine.
  EXPECT_TRUE(eventually([&] { return runtime.snapshot().wexo_devices.size() == 1; }));
  EXPECT_TRUE(eventually([&] { return app->event_count() > before; }));
  // One 40 ms period for the state to settle; the 150 ms that follow span at least three more, in
  // which an unchanged state must send no further event.
  std::this_thread::sleep_for(50ms);
  auto settled = app->event_count();
  std::this_thread::sleep_for(150ms);  // several periods, nothing changed
  EXPECT_EQ(app->event_count(), settled);
}

// The engine holds the callback, the callback holds the state, and the state refers to the
// engine weakly: once the manager lets go of a dead session, the engine handle is freed.
TEST_F(ManagerFixture, ADeadInstanceIsRemovedByTheQueryAndItsEngineFreed) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // The error comes before the stop, so the dead session has a reason to give when it is queried.
  backend->core(0)->events->error({EngineErrorKind::Disconnect, std::nullopt, std::nullopt});
  backend->core(0)->finish();
  auto info = manager->query_engine_info();
  // The first query after the end still returns the last address and the reason, and removes the
  // session; the second one finds nothing held.
  EXPECT_EQ(info, (WexoInfo{false, "disconnected", {}, "198.51.100.2", "与服务器断开连接"}));
  EXPECT_TRUE(eventually([&] { return !backend->handle_alive(0); }));
  EXPECT_EQ(manager->query_engine_info().error, "没有正在运行的内核");
  EXPECT_FALSE(runtime.snapshot().is_connected);
}

// A server whose key changed is refused by the engine for good: the session ends, connected
// or not, and the page, the runtime record and a waiting reconnect are told why instead of
// "connecting" for ever; the next start makes a new instance.
TEST_F(ManagerFixture, ARefusedServerKeyEndsTheSessionWithItsReason) {
  const EngineErrorReport refusal{EngineErrorKind::ServerKeyChanged,
                                  "拒绝服务端密钥对变化,原指纹:a，新指纹:b", std::nullopt};
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // The engine's reports alone do not fill in the node's record here, so it is set by hand; the
  // refusal can then be seen to clear is_connected.
  runtime.set_connected("id-1", "node-1", "198.51.100.2");
  auto core = backend->core(0);
  core->connected.store(false);  // the node restarted; the engine retries
  // No report was sent, so the change to Connecting comes from the state loop's next look at the
  // engine.
  EXPECT_TRUE(eventually(
      [&] { return runtime.snapshot().wexo_connected_status == ConnectionStatus::Connecting; }));
  ASSERT_TRUE(runtime.snapshot().is_connected);
  // The report is made from this thread, so the record and the last event are checked right after
  // the call, without polling.
  core->events->error(refusal);
  auto record = runtime.snapshot();
  EXPECT_FALSE(record.is_connected);
  EXPECT_EQ(record.wexo_connected_status, ConnectionStatus::Disconnected);
  {
    std::lock_guard lock(app->mutex);
    ASSERT_FALSE(app->events.empty());
    const auto& [name, last] = app->events.back();
    EXPECT_EQ(name, "wexo-state-updated");
    EXPECT_EQ(last.value("status", ""), "disconnected");
    EXPECT_EQ(last.value("error", ""), kServerKeyChangedText);
  }
  // Both answers are accepted: empty when the session no longer counts as held for this request,
  // or a failure that carries the refusal's reason. Waiting for a return or a timeout text is not.
  auto waited = manager->await_same_kernel(request(), 200ms);
  EXPECT_TRUE(!waited || (!waited->success && waited->error == kServerKeyChangedText))
      << "a reconnect of the same node does not wait for the refusing instance";
  auto info = manager->query_engine_info();
  EXPECT_EQ(info, (WexoInfo{false, "disconnected", {}, "198.51.100.2", kServerKeyChangedText}));
  EXPECT_TRUE(eventually([&] { return !backend->handle_alive(0); }));
  // Before the first success the refusal ends the start at once, with the same reason.
  backend->script = {testing::reports(refusal)};
  auto out = manager->start_kernel(request(), kMachineCode);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error, kServerKeyChangedText);
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  EXPECT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // The first session, the refused start and the last start each made one instance.
  EXPECT_EQ(backend->instances(), 3u);
}

TEST_F(ManagerFixture, DroppingTheManagerStopsItsEngine) {
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // TearDown resets the pointer again, which does nothing once it is empty. The stop has to come
  // from dropping the manager, as the test makes no stop call itself.
  manager.reset();
  EXPECT_TRUE(eventually([&] { return !backend->handle_alive(0); }));
  EXPECT_TRUE(backend->core(0)->stopped.load());
}

TEST_F(ManagerFixture, SessionServerName) {
  EXPECT_EQ(manager->set_session_server_name("a"), CommandResult::failure("没有正在运行的内核"));
  backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
  ASSERT_TRUE(manager->start_kernel(request(), kMachineCode).success);
  // A new session starts without a name, and one exists only after it has been set.
  EXPECT_FALSE(manager->session_server_name());
  EXPECT_EQ(manager->set_session_server_name("节点一"), CommandResult::ok());
  EXPECT_EQ(manager->session_server_name(), "节点一");
}

}  // namespace
}  // namespace zul
