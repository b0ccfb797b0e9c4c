/*
 * Checks how a session's data becomes what the page sees: version texts, the sorted peer list, the
 * snapshot of an instance, and the event that carries it. A test edits a shared FakeCore, and the
 * FakeEngine built on that core reports its peers, ping values and address. EngineSessionState
 * holds what the callbacks reported, and build_wexo_info joins both sources into one WexoInfo.
 * emit_engine_state then compares that with the last snapshot, to decide whether anything is sent.
 * State, engine, app handle and runtime link have to be wired before the first emit.
 */
#include <gtest/gtest.h>

#include "src/connect/wexo_manager.h"
#include "tests/connect/fake_engine.h"
#include "tests/core/fake_app.h"

namespace zul {
namespace {

using testing::ip4;

TEST(VersionRule, ShownTextOrOlderMark) {
  struct Case {
    const char* version;
    const char* shown;
  };
  const Case cases[] = {
      {"", "<0.4.6-beta"},
      {"   ", "<0.4.6-beta"},
      {"0.4", "<0.4.6-beta"},
      {"0.4.6.1", "<0.4.6-beta"},
      {"0.4.6-alpha.2", "<0.4.6-beta"},
      {"0.4.6-dev", "<0.4.6-beta"},  // an unranked tag sits below alpha
      {"0.4.5", "<0.4.6-beta"},
      {"0.4.x", "<0.4.6-beta"},
      {"0.4.-6", "<0.4.6-beta"},
      {"0. 4.6", "<0.4.6-beta"},
      {"V0.4.7", "<0.4.6-beta"},                    // only a small "v" is dropped
      {"99999999999999999999.0.0", "<0.4.6-beta"},  // beyond 64 bits
      {"0.4.6-beta", "0.4.6-beta"},
      {"0.4.6-RC1", "0.4.6-RC1"},
      {"0.4.6", "0.4.6"},
      {"0.4.6-", "0.4.6-"},  // an empty tag is a release
      {" v0.4.7-beta+build.5 ", "v0.4.7-beta+build.5"},
      {"0.5.0-alpha", "0.5.0-alpha"},
      {"1.0.0", "1.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_version(c.version), c.shown) << c.version;
}

// A missing or blank tag is a release and gets the top rank, 4. Letter case and a suffix such as
// ".1" do not matter. The ranks settle equal numbers: 0.4.6-RC1 (3) passes the 0.4.6-beta limit
// (2), while 0.4.6-dev (0) does not.
TEST(VersionRule, PrereleaseRanks) {
  EXPECT_EQ(prerelease_rank(std::nullopt), 4);
  EXPECT_EQ(prerelease_rank(" "), 4);
  EXPECT_EQ(prerelease_rank("Rc.1"), 3);
  EXPECT_EQ(prerelease_rank("BETA"), 2);
  EXPECT_EQ(prerelease_rank("alpha"), 1);
  EXPECT_EQ(prerelease_rank("nightly"), 0);
}

// These spaces take several bytes in UTF-8, so a byte-by-byte ASCII check would leave them in
// place. Inner spaces stay, and the bytes of Chinese text must come through whole.
TEST(TrimWhite, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white("\u3000 node\u00a0\t"), "node");
  EXPECT_EQ(trim_white("\u2003"), "");
  EXPECT_EQ(trim_white("a b"), "a b");
  EXPECT_EQ(trim_white("节点 "), "节点");
}

struct PeerListFixture : ::testing::Test {
  std::shared_ptr<testing::FakeCore> core = std::make_shared<testing::FakeCore>();
  std::shared_ptr<testing::FakeEngine> engine;
  void SetUp() override {
    // The peer tests fill the core and the state by hand, so engine callbacks must change nothing
    // here.
    struct Silent : EngineEvents {
      void success() override {}
      void create_tun(const TunReport&) override {}
      void connect(const ConnectReport&) override {}
      bool handshake(const HandshakeReport&) override { return true; }
      bool register_device(const RegisterReport&) override { return true; }
      void error(const EngineErrorReport&) override {}
      void stop() override {}
      void peer_client_list(std::size_t) override {}
    };
    core->events = std::make_shared<Silent>();
    // The engine shares this core, so peers, address and connected flag set later in a test show
    // up in the next query.
    engine = std::make_shared<testing::FakeEngine>(core);
  }
};

// Three peers drop out: the offline one, the one at our own address, and the one whose name starts
// with "[Service]". That prefix is matched by case, so "[service] shown" stays, and it sorts first
// because "[" comes before the small letters. Two peers at one address both stay and share its
// ping of 12. A round trip of -1 is shown as "检测中", not as a number.
TEST_F(PeerListFixture, FiltersAndSortsByNameThenAddressText) {
  core->peers = {
      {"zed", "0.4.7", ip4(198, 51, 100, 9), true},
      {"amy", "0.4.7", ip4(198, 51, 100, 9), true},
      {"amy", "0.4.7", ip4(198, 51, 100, 10), true},  // "…10" sorts before "…9"
      {"off", "0.4.7", ip4(198, 51, 100, 20), false},
      {"me", "0.4.7", ip4(198, 51, 100, 2), true},
      {"[Service] dns", "0.4.7", ip4(198, 51, 100, 30), true},
      {"[service] shown", "0.4.7", ip4(198, 51, 100, 31), true},
  };
  core->rts = {
      {ip4(198, 51, 100, 9), 12}, {ip4(198, 51, 100, 10), 9999}, {ip4(198, 51, 100, 31), -1}};
  auto peers = peer_list(*engine, std::string("198.51.100.2"));
  std::vector<std::pair<std::string, std::string>> got;
  // Address and ping are joined into one text, so a single comparison covers filtering, order and
  // ping display.
  for (const auto& p : peers) got.emplace_back(p.device_name, p.ip + " " + p.ping);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"[service] shown", "198.51.100.31 检测中"},
                     {"amy", "198.51.100.10 9999"},
                     {"amy", "198.51.100.9 12"},
                     {"zed", "198.51.100.9 12"},
                 }));
}

// An own address that cannot be parsed is treated like a missing one: nobody is filtered out as
// ourselves. Index 1 is "me", since "b" sorts before it, and its empty version turns into the
// mark.
TEST_F(PeerListFixture, WithoutAnOwnAddressEveryOnlinePeerIsListed) {
  core->peers = {{"me", "", ip4(198, 51, 100, 2), true},
                 {"b", "0.4.6", ip4(198, 51, 100, 3), true}};
  EXPECT_EQ(peer_list(*engine, std::nullopt).size(), 2u);
  EXPECT_EQ(peer_list(*engine, std::string("not an address")).size(), 2u);
  EXPECT_EQ(peer_list(*engine, std::nullopt)[1].version, "<0.4.6-beta");
}

// Walks one state through its life: no engine yet, engine not connected, connected, stopped,
// engine gone. Each step builds on the fields set before it, so the order matters.
TEST_F(PeerListFixture, SnapshotByStateOfTheInstance) {
  EngineSessionState state;
  // Construction not finished: connecting, no peers.
  auto info = build_wexo_info(state, {});
  EXPECT_EQ(info, (WexoInfo{true, "connecting", {}, std::nullopt, std::nullopt}));

  // The state must not keep the engine alive. The last check drops the test's handle and expects
  // "disconnected", which an owning handle in the state would prevent.
  set_state_engine(state, engine);
  core->peers = {{"b", "0.4.7", ip4(198, 51, 100, 3), true}};
  core->ip = ip4(198, 51, 100, 2);
  info = build_wexo_info(state, state_engine(state));
  EXPECT_EQ(info.status, "connecting");
  EXPECT_EQ(info.current_ip, "198.51.100.2");  // the engine's address until register reports
  EXPECT_EQ(info.other_devices.size(), 1u);

  core->connected = true;
  // An address reported through registration takes precedence over the engine's own, here .7 over
  // .2.
  state.current_ip.set("198.51.100.7");
  info = build_wexo_info(state, state_engine(state));
  EXPECT_EQ(info.status, "connected");
  EXPECT_EQ(info.current_ip, "198.51.100.7");

  // The stopped flag outranks an engine that still says connected. The peers are emptied, the last
  // address stays, and a general text fills the error until last_error holds a more exact one.
  state.stopped = true;
  info = build_wexo_info(state, state_engine(state));
  EXPECT_EQ(info, (WexoInfo{false, "disconnected", {}, "198.51.100.7", "内核已停止"}));
  state.last_error.set("与服务器断开连接");
  EXPECT_EQ(build_wexo_info(state, state_engine(state)).error, "与服务器断开连接");

  // An engine whose last handle is gone counts as stopped.
  state.stopped = false;
  engine.reset();
  EXPECT_EQ(build_wexo_info(state, state_engine(state)).status, "disconnected");
}

TEST(EmitEngineState, SendsOnlyWhenTheSnapshotChanged) {
  auto app = std::make_shared<testing::FakeApp>();
  RuntimeStateStore runtime;
  auto core = std::make_shared<testing::FakeCore>();
  auto state = std::make_shared<EngineSessionState>();
  core->events = std::make_shared<SessionCallback>(state);
  auto engine = std::make_shared<testing::FakeEngine>(core);
  // emit_engine_state receives only the state, so it reaches the app, the runtime store and the
  // engine through these three links.
  set_state_app_handle(*state, app);
  set_state_runtime_link(*state, runtime);
  set_state_engine(*state, engine);
  core->connected = true;
  core->peers = {{"b", "0.4.7", ip4(198, 51, 100, 3), true}};
  core->rts = {{ip4(198, 51, 100, 3), 20}};

  // The second call builds an equal snapshot and sends nothing, so the count stays at 1.
  emit_engine_state(*state);
  emit_engine_state(*state);
  ASSERT_EQ(app->event_count(), 1u);
  EXPECT_EQ(app->events[0].first, "wexo-state-updated");
  // Compares the exact text, which fixes the key order and shows that an unset address and error
  // are left out rather than sent as null.
  EXPECT_EQ(
      app->events[0].second.dump(),
      R"({"success":true,"status":"connected","other_devices":[{"device_name":"b","ip":"198.51.100.3","version":"0.4.7","ping":"20"}]})");
  EXPECT_EQ(runtime.snapshot().wexo_devices.size(), 1u);
  EXPECT_TRUE(runtime.snapshot().is_connected);

  {
    std::lock_guard lock(core->mutex);
    core->rts[ip4(198, 51, 100, 3)] = 21;  // one peer's ping text changes
  }
  emit_engine_state(*state);
  EXPECT_EQ(app->event_count(), 2u);

  // A failed send is not retried for the same snapshot.
  app->fail_emit = true;
  state->current_ip.set("198.51.100.2");
  emit_engine_state(*state);
  emit_engine_state(*state);
  // The fake counts the refused attempt too. Two earlier events plus one attempt make 3, and a
  // retry by the second call would have made 4.
  EXPECT_EQ(app->event_count(), 3u);
  EXPECT_EQ(state->last_snapshot.get()->current_ip, "198.51.100.2");
}

// Two error fields with different roles: last_error is the text for a snapshot, while
// connect_error is set only by a failure that counts against the start itself. The calls form one
// sequence, and later checks rely on what earlier ones left behind.
TEST(SessionCallback, RecordsReportsInTheSessionState) {
  auto state = std::make_shared<EngineSessionState>();
  SessionCallback cb(state);
  EXPECT_TRUE(cb.register_device({ip4(198, 51, 100, 5), 0, 0}));
  // A second registration replaces the address, as an engine that reconnects may be given another
  // one.
  EXPECT_TRUE(cb.register_device({ip4(198, 51, 100, 6), 0, 0}));
  EXPECT_EQ(state->current_ip.get(), "198.51.100.6");
  EXPECT_TRUE(cb.handshake({std::nullopt, "1.0"}));

  cb.error({EngineErrorKind::Disconnect, std::nullopt, std::nullopt});
  EXPECT_EQ(state->last_error.get(), "与服务器断开连接");
  // Only the last error: a start still waiting goes on, and the engine's retry may save it.
  EXPECT_FALSE(state->connect_error.get());
  // The same kind of error with a refused connect in its detail does set connect_error, unlike the
  // bare disconnect before it.
  cb.error({EngineErrorKind::Disconnect, "connect:192.0.2.1:29872,error:Connection refused",
            std::nullopt});
  EXPECT_EQ(state->connect_error.get(), "内核异常：服务器拒绝连接，请确认节点服务正在运行");
  // Success wipes both errors, so a failure from an earlier attempt does not show up in a
  // connected session.
  cb.success();
  EXPECT_TRUE(state->connected.load());
  EXPECT_FALSE(state->last_error.get());
  EXPECT_FALSE(state->connect_error.get());

  // Once connected, a lost connection is only the last error; the engine reconnects.
  cb.error({EngineErrorKind::Disconnect, std::nullopt, std::nullopt});
  EXPECT_EQ(state->last_error.get(), "与服务器断开连接");
  EXPECT_FALSE(state->connect_error.get());
  // An address conflict sets connect_error even after success, where a plain disconnect does not.
  cb.error({EngineErrorKind::IpAlreadyExists, std::nullopt, std::nullopt});
  EXPECT_EQ(state->connect_error.get(), "虚拟 IP 已存在");

  cb.stop();
  EXPECT_TRUE(state->stopped.load());
  // Registering again lifts the stopped flag, so the next snapshot no longer reports the session
  // as ended.
  cb.register_device({ip4(198, 51, 100, 6), 0, 0});
  EXPECT_FALSE(state->stopped.load());
}

}  // namespace
}  // namespace zul
