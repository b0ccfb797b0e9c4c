/*
 * Runs the connect, start, stop and query commands against a fake configuration server and a fake
 * engine backend. A connect asks for the machine code, the server time, the node list if a name
 * was given, and the node's configuration, then starts the engine. On success the node is recorded
 * in connected_server, the runtime state, the settings and held_node. Refusals before the engine
 * start come back as a failed Result, while an engine that fails to start gives a value with
 * success false. The stop and query commands must clear connected_server and the runtime record
 * once no engine is running.
 */
#include <gtest/gtest.h>

#include <map>

#include "src/app/assembly.h"
#include "src/connect/client_workflow.h"
#include "src/core/command_bodies.h"
#include "tests/connect/fake_engine.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

using testing::ip4;

// The configuration server as the workflow sees it: canned answers, and a record of the calls.
class FakeDirectory : public NodeDirectory {
 public:
  // Like the other methods, this notes the call before it may fail, so a test can see how far the
  // workflow got even when a step is refused.
  Result<std::string> machine_code(AppState&) override {
    calls.push_back("machine_code");
    if (machine_code_error) return fail(*machine_code_error);
    return std::string(64, 'c');
  }
  Result<std::int64_t> server_time(AppState&, const std::string&) override {
    calls.push_back("server_time");
    if (server_time_error) return fail(*server_time_error);
    return 1700000000000;
  }
  Result<std::vector<ServerSummary>> list_nodes(AppState&, const std::string&) override {
    calls.push_back("list");
    if (list_error) return fail(*list_error);
    return nodes;
  }
  Result<ServerConfig> fetch_config(AppState&, const std::string& id, std::int64_t time,
                                    const std::string&) override {
    calls.push_back("fetch " + id);
    // The time must be the one server_time answered. This catches a workflow that drops or alters
    // it on the way.
    EXPECT_EQ(time, 1700000000000);
    // An id without an entry fails the fetch, so tests make a configuration unavailable by erasing
    // it from the map.
    auto it = configs.find(id);
    if (it == configs.end())
      return fail(Error("配置解密：无法解密节点配置，请确认设备绑定和服务器时间一致"));
    return it->second;
  }

  // Setting one of these three texts makes the matching call fail with it; while unset, the call
  // answers normally.
  std::optional<std::string> machine_code_error;
  std::optional<std::string> server_time_error;
  std::optional<std::string> list_error;
  std::vector<ServerSummary> nodes;
  std::map<std::string, ServerConfig> configs;
  std::vector<std::string> calls;
};

// The token carries the id, so "tok-n2" in the backend's settings proves which node's
// configuration reached the engine. The password is not empty, which keeps the notice about empty
// passwords out of the other tests.
ServerConfig node(std::string id, std::string name) {
  return {id, name, "192.0.2.1", 29872, 18080, "tok-" + id, "pw"};
}

// The order of the keys is the order in which they are tried: the name first, even when an id is
// given. Both are trimmed, including the wide space U+3000, and blank ones are dropped. An empty
// list means that there is nothing to look for.
TEST(NodeLookupKeys, NameFirstThenIdTrimmed) {
  struct Case {
    std::optional<std::string> id, name;
    std::vector<LookupKey> keys;
  };
  const Case cases[] = {
      {"7", "节点 ", {{LookupKind::ByName, "节点"}, {LookupKind::ById, "7"}}},
      {" 7 ", std::nullopt, {{LookupKind::ById, "7"}}},
      {"   ", std::nullopt, {}},
      {std::nullopt, "\u3000", {}},
      {std::nullopt, "a", {{LookupKind::ByName, "a"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_node_lookup_keys({c.id, c.name, "d"}), c.keys);
  }
}

// Names are compared after trimming, with letter case kept. Dates are compared as plain text:
// "2024-03" replaces "2024-02" and then holds against "2024-01", so id 2 wins the first case. An
// undated entry loses to a dated one in either order, and on a tie the later entry is taken.
TEST(FindServerByName, NewestEntryOfTheName) {
  using V = std::optional<std::string>;
  struct Case {
    const char* what;
    std::vector<ServerSummary> list;
    std::optional<std::string> picked_id;
  };
  const Case cases[] = {
      {"greater last_updated wins",
       {{"1", "n", V("2024-02")}, {"2", " n", V("2024-03")}, {"3", "n", V("2024-01")}},
       "2"},
      {"equal: the later", {{"1", "n", V("x")}, {"2", "n", V("x")}}, "2"},
      {"none beats nothing dated", {{"1", "n", V("x")}, {"2", "n", std::nullopt}}, "1"},
      {"undated then dated", {{"1", "n", std::nullopt}, {"2", "n", V("a")}}, "2"},
      {"all undated: the last", {{"1", "n", std::nullopt}, {"2", "n", std::nullopt}}, "2"},
      {"prefix is smaller", {{"1", "n", V("2024-01-01")}, {"2", "n", V("2024-01")}}, "1"},
      {"case matters", {{"1", "N", V("x")}}, std::nullopt},
      {"no match", {{"1", "m", V("x")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find_server_by_name(c.list, "n ");
    EXPECT_EQ(got ? std::optional(got->server_id) : std::nullopt, c.picked_id) << c.what;
  }
}

struct WorkflowFixture : ::testing::Test {
  // Declared before the state, so it is destroyed after it: the settings file's folder outlives
  // the store that uses it.
  testing::TempDir dir;
  AppState state = app_state_new(*SettingsStore::load(dir.path / "settings.json"));
  std::shared_ptr<testing::FakeBackend> backend = std::make_shared<testing::FakeBackend>();
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  FakeDirectory directory;

  void SetUp() override {
    // Built on the fake backend, the manager leaves a record of each engine start in
    // backend->settings and plays backend->script instead of reaching a network.
    state.engine_manager = std::make_shared<WexoManager>(backend, testing::fast_timings());
    wire_app_handle(state, app);
    // An engine started with this script registers an address and then succeeds. The script is not
    // used up, so it serves later starts until a test replaces it.
    backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
    // Two nodes share a name, and n2 has the later date, so the name leads to n2. Node n9 has a
    // configuration but is not listed, which makes it reachable by id only.
    directory.nodes = {{"n1", "东京", "2024-01"}, {"n2", "东京", "2024-05"}};
    directory.configs = {{"n2", node("n2", "东京")}, {"n9", node("n9", "备用")}};
  }
  // Releases the manager while the fakes are still there. Members are destroyed in reverse order,
  // so otherwise backend and app would go before the state that holds it.
  void TearDown() override { state.engine_manager.reset(); }

  Result<ConnectServerResult> connect(std::optional<std::string> id,
                                      std::optional<std::string> name) {
    return connect_to_server_with(state, {std::move(id), std::move(name), "desk-1"}, directory);
  }
};

// Both keys are given and the name wins: n2 is used although the id says n9.
TEST_F(WorkflowFixture, ConnectByNameRecordsTheNode) {
  auto r = connect("n9", "东京 ");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(r->previous_connection_stopped);
  EXPECT_EQ(r->server_id, "n2");
  EXPECT_EQ(r->ip, "198.51.100.2");
  EXPECT_EQ(
      r->to_json().dump(),
      R"({"success":true,"previousConnectionStopped":false,"serverId":"n2","serverName":"东京","ip":"198.51.100.2"})");
  // The time is asked for before the fetch, which needs it. There is no "fetch n9", because the id
  // is tried only after the name has failed.
  EXPECT_EQ(directory.calls,
            (std::vector<std::string>{"machine_code", "server_time", "list", "fetch n2"}));
  EXPECT_EQ(state.connected_server->get(), node("n2", "东京"));
  EXPECT_EQ(state.engine_manager->session_server_name(), "东京");
  auto rt = state.runtime_state.snapshot();
  EXPECT_TRUE(rt.is_connected);
  EXPECT_EQ(rt.connected_server_id, "n2");
  EXPECT_EQ(rt.connected_ip, "198.51.100.2");
  EXPECT_FALSE(rt.connection_notice);  // the node has a password
  EXPECT_EQ(state.settings.get_string("lastConnectedServerId"), "n2");
  EXPECT_EQ(state.settings.get_string("lastConnectedServerName"), "东京");
  EXPECT_EQ(backend->settings.at(0).token, "tok-n2");
  EXPECT_EQ(backend->settings.at(0).name, "desk-1");
}

// A node whose password is empty is connected to all the same, and the page is told so.
TEST_F(WorkflowFixture, ANodeWithAnEmptyPasswordIsStatedOnThePage) {
  auto open_node = node("n2", "东京");
  open_node.password = "";
  directory.configs = {{"n2", open_node}};
  auto r = connect(std::nullopt, "东京");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->success);
  const auto rt = state.runtime_state.snapshot();
  EXPECT_EQ(rt.connection_notice, "安全提示：网络密码为空，任何人都能算出密钥");
  // Later events overwrite earlier ones, so this ends up as the newest state sent to the page. If
  // none was sent it stays null and the check below fails.
  Json last;
  {
    std::lock_guard lock(app->mutex);
    for (const auto& [name, payload] : app->events)
      if (name == "app-runtime-state-updated") last = payload;
  }
  EXPECT_EQ(last["connectionNotice"], "安全提示：网络密码为空，任何人都能算出密钥");
}

// Each case breaks one step before the engine start. When both keys fail, the message comes from
// the last one tried, as in "name then id", where the id n404 is named and not the n2 found by
// name. An id of blanks counts as no id at all.
TEST_F(WorkflowFixture, RejectionsBeforeTheEngineIsTouched) {
  struct Case {
    const char* what;
    std::optional<std::string> id, name;
    std::function<void(FakeDirectory&)> arrange;
    const char* rejection;
  };
  const Case cases[] = {
      {"machine code", "n9", std::nullopt,
       [](FakeDirectory& d) { d.machine_code_error = "设备识别：机器信息为空，无法生成机器码"; },
       "设备识别：机器信息为空，无法生成机器码"},
      {"server time", "n9", std::nullopt,
       [](FakeDirectory& d) { d.server_time_error = "配置服务器：请求超时，请检查网络连接后重试"; },
       "配置服务器：请求超时，请检查网络连接后重试"},
      {"no key", "  ", std::nullopt, [](FakeDirectory&) {}, "连接节点：缺少目标节点 ID 或名称"},
      {"unknown name", std::nullopt, "大阪", [](FakeDirectory&) {},
       "连接节点：无法按节点名称查找在线节点 大阪"},
      {"list refused", std::nullopt, "东京",
       [](FakeDirectory& d) {
         // The list's own error does not reach the caller. The lookup reports the same text as for
         // a name that is not on the list.
         d.list_error = "配置服务器：服务器拒绝连接，请确认配置服务正在运行";
       },
       "连接节点：无法按节点名称查找在线节点 东京"},
      {"named config", std::nullopt, "东京", [](FakeDirectory& d) { d.configs.erase("n2"); },
       "连接节点：按节点名称 东京 加载配置失败（节点 ID: n2）"},
      {"name then id", "n404", "东京", [](FakeDirectory& d) { d.configs.erase("n2"); },
       "连接节点：按节点 ID n404 加载配置失败"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's injected failure out of the next.
    FakeDirectory fresh;
    fresh.nodes = directory.nodes;
    fresh.configs = directory.configs;
    c.arrange(fresh);
    auto r = connect_to_server_with(state, {c.id, c.name, "desk-1"}, fresh);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.rejection) << c.what;
    // The backend is shared by all the cases, so a start in one of them would also show up in
    // those after it.
    EXPECT_EQ(backend->settings.size(), 0u) << c.what;
  }
}

// The name still resolves to n2 from the list, but its fetch fails, so the workflow goes on to the
// id and connects to n9.
TEST_F(WorkflowFixture, FallsBackToTheIdWhenTheNamedConfigFails) {
  directory.configs.erase("n2");
  auto r = connect("n9", "东京");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->server_id, "n9");
  EXPECT_EQ(directory.calls.back(), "fetch n9");
}

// The running session is stopped before the new start, so when that start fails there is no
// connection left to go back to. The node and the connected flag from the first start must
// therefore be cleared, while the result still names the node that was tried.
TEST_F(WorkflowFixture, AFailedStartAfterAStoppedOneMarksDisconnected) {
  ASSERT_TRUE(connect("n9", std::nullopt)->success);
  backend->script = {};  // the node never answers
  auto r = connect("n9", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_TRUE(r->previous_connection_stopped);
  EXPECT_EQ(r->error, "内核连接服务器超时");
  EXPECT_EQ(r->server_id, "n9");
  EXPECT_FALSE(state.connected_server->get());
  EXPECT_FALSE(state.runtime_state.snapshot().is_connected);
  // Core 0 belongs to the first start: it was asked to stop, not merely dropped.
  EXPECT_EQ(backend->core(0)->stop_requested.load(), true);
}

TEST_F(WorkflowFixture, AFailedFirstStartLeavesNoNode) {
  // The engine reports an error itself, so the start ends with that error's text and not with the
  // timeout text.
  backend->script = {testing::reports({EngineErrorKind::TokenError, std::nullopt, std::nullopt})};
  auto r = connect("n9", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_FALSE(r->previous_connection_stopped);
  EXPECT_EQ(r->error, "连接令牌无效");
  EXPECT_FALSE(state.connected_server->get());
}

// With nothing running, a stop is reported as a failure, but killing all succeeds with killed
// false, since its goal is already met.
TEST_F(WorkflowFixture, EngineCommandsWithoutAnEngine) {
  EXPECT_EQ(stop_wexo(state)->to_json().dump(),
            R"({"success":false,"error":"没有正在运行的内核"})");
  EXPECT_EQ(kill_all_wexo(state)->to_json().dump(), R"({"success":true,"killed":false})");
  // A node left on record without an engine is stale. The info query must remove it as well as
  // report the missing engine.
  state.connected_server->set(node("n9", "备用"));
  EXPECT_EQ(
      get_wexo_info(state)->to_json().dump(),
      R"({"success":false,"status":"disconnected","other_devices":[],"error":"没有正在运行的内核"})");
  EXPECT_FALSE(state.connected_server->get());
  // The directory is static because the lambda hands back a reference, which has to stay valid
  // during the call. Here a machine code failure is a value with success false, whereas
  // connect_to_server_with returns it as a failed Result.
  auto failed = start_wexo_with(state, {"t", "d", "192.0.2.1", 1, ""}, [] {
    static FakeDirectory d;
    d.machine_code_error = "设备识别：机器信息为空，无法生成机器码";
    return std::ref(d);
  }());
  EXPECT_EQ(failed->to_json().dump(),
            R"({"success":false,"error":"设备识别：机器信息为空，无法生成机器码"})");
  EXPECT_EQ(backend->instances(), 0u);
}

// Round 0 ends with a stop and round 1 with a kill. The connect in round 1 also shows that the
// stop left the manager ready for another start.
TEST_F(WorkflowFixture, StopCommandsCleanUpAfterAStart) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(connect("n9", std::nullopt)->success);
    auto info = get_wexo_info(state);
    EXPECT_EQ(info->status, "connected");
    EXPECT_TRUE(state.connected_server->get());  // a live engine changes nothing
    if (round == 0) {
      EXPECT_EQ(stop_wexo(state)->to_json().dump(), R"({"success":true})");
    } else {
      EXPECT_EQ(kill_all_wexo(state)->to_json().dump(), R"({"success":true,"killed":true})");
    }
    EXPECT_FALSE(state.connected_server->get());
    auto rt = state.runtime_state.snapshot();
    EXPECT_FALSE(rt.is_connected);
    EXPECT_FALSE(rt.connected_server_id);
  }
}

// A stop whose bounded wait runs out has still taken the session out of the slot: the node and
// the runtime record are cleared all the same, and the next start begins from nothing.
TEST_F(WorkflowFixture, StopCommandsCleanUpWhenTheStopWaitRunsOut) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(connect("n9", std::nullopt)->success) << round;
    ASSERT_TRUE(state.runtime_state.snapshot().is_connected);
    // Set after the connect, so that only the stop hangs. The newest instance is the last one:
    // core 0 in round 0, core 1 in round 1.
    backend->core(backend->instances() - 1)->stop_blocks.store(true);
    if (round == 0) {
      // The expired wait arrives as a value with success false, not as a failed Result, so the
      // caller can tell it from a refused command.
      auto r = stop_wexo(state);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->success);
    } else {
      auto r = kill_all_wexo(state);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->success);
    }
    EXPECT_FALSE(state.connected_server->get()) << round;
    auto rt = state.runtime_state.snapshot();
    EXPECT_FALSE(rt.is_connected) << round;
    EXPECT_FALSE(rt.connected_server_id) << round;
    EXPECT_EQ(state.engine_manager->query_engine_info().error, "没有正在运行的内核");
  }
}

TEST_F(WorkflowFixture, RuntimeStateQueryTidiesUpAfterADeadEngine) {
  auto started = start_wexo_with(state, {"t", "d", "192.0.2.1", 29872, ""}, directory);
  ASSERT_TRUE(started->success);
  EXPECT_EQ(started->ip, "198.51.100.2");
  EXPECT_FALSE(state.settings.get("lastConnectedServerId"));  // start_wexo records no node
  // Put there by hand so that the query below has a node to clear.
  state.connected_server->set(node("n9", "备用"));
  // The engine ends by itself here, with no stop command that could have tidied up. The next query
  // has to notice that and clear the records.
  backend->core(0)->finish();
  auto rt = get_app_runtime_state(state);
  EXPECT_FALSE(rt->is_connected);
  EXPECT_EQ(rt->wexo_connected_status, ConnectionStatus::Disconnected);
  EXPECT_FALSE(state.connected_server->get());
  EXPECT_EQ(get_wexo_info(state)->error, "没有正在运行的内核");
}

}  // namespace
}  // namespace zul

namespace zul {
namespace {

// A reconnect to the node last connected starts from the configuration held since, with the
// configuration server out of reach; any other node, or a plain connect, still asks the server.
TEST_F(WorkflowFixture, HeldConfigReconnectNeedsNoServer) {
  ASSERT_TRUE(connect(std::nullopt, "东京")->success);
  // Stopping through the manager does not go through the stop command, so the node in use is
  // cleared separately on the next line.
  ASSERT_TRUE(state.engine_manager->stop_kernel());
  clear_connected_server(state);
  // The stop forgets the node in use; the held configuration stays.
  EXPECT_EQ(state.held_node->get(), node("n2", "东京"));

  // The field held asks for the kept configuration, and calls lists the exact requests expected.
  // With a match only the machine code is needed; otherwise the workflow goes on to server_time
  // and fails there.
  struct Case {
    const char* what;
    std::optional<std::string> id, name;
    bool held;
    bool success;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"held, by name", std::nullopt, " 东京", true, true, {"machine_code"}},
      {"held, by id only", "n2", std::nullopt, true, true, {"machine_code"}},
      {"held, other name", std::nullopt, "备用", true, false, {"machine_code", "server_time"}},
      {"not asked for", std::nullopt, "东京", false, false, {"machine_code", "server_time"}},
  };
  for (const auto& c : cases) {
    // This directory has no nodes and no configurations, and its time request fails, so a success
    // can only come from the held configuration.
    FakeDirectory away;
    away.server_time_error = "配置服务器：请求超时，请检查网络连接后重试";
    backend->script = {testing::registers(ip4(198, 51, 100, 2)), testing::succeeds()};
    // Counted before the connect, because earlier cases add to it. The first connect makes 1 and
    // the two held cases raise it to 3; the two refused cases leave it there.
    const auto starts = backend->settings.size();
    ConnectServerRequest request{c.id, c.name, "desk-1"};
    request.use_held_config = c.held;
    auto r = connect_to_server_with(state, request, away);
    EXPECT_EQ(away.calls, c.calls) << c.what;
    if (c.success) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_TRUE(r->success) << c.what;
      EXPECT_EQ(r->server_id, "n2") << c.what;
      ASSERT_EQ(backend->settings.size(), starts + 1) << c.what;
      EXPECT_EQ(backend->settings.back().token, "tok-n2") << c.what;
      EXPECT_EQ(state.connected_server->get(), node("n2", "东京")) << c.what;
      // Ends the session so that the next case starts without a running engine.
      ASSERT_TRUE(state.engine_manager->stop_kernel()) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), "配置服务器：请求超时，请检查网络连接后重试") << c.what;
      EXPECT_EQ(backend->settings.size(), starts) << c.what;
    }
  }
}

// Asking for the held configuration is only a preference. With none kept, the request goes to the
// server and fails with its error, and the failed connect leaves nothing held.
TEST_F(WorkflowFixture, NothingHeldBeforeTheFirstConnect) {
  directory.server_time_error = "配置服务器：请求超时，请检查网络连接后重试";
  ConnectServerRequest request{std::nullopt, "东京", "desk-1"};
  request.use_held_config = true;
  auto r = connect_to_server_with(state, request, directory);
  ASSERT_FALSE(r);
  EXPECT_EQ(state.held_node->get(), std::nullopt);
}

}  // namespace
}  // namespace zul
