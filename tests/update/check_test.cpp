// The update check against the test configuration server on loopback: the version decision,
// every failure text, the request it sends, and what it records.
#include <gtest/gtest.h>

#include <fstream>

#include "src/app/assembly.h"
#include "src/config/server.h"
#include "src/core/app_state.h"
#include "src/core/command_bodies.h"
#include "src/update/check.h"
#include "tests/core/temp_dir.h"
#include "tests/update/fixture.h"

namespace zul {
namespace {

namespace fs = std::filesystem;
using testing::FixtureProcess;

// One server process serves the whole suite, while every test gets a new AppState. What a test
// scripts on the server would outlive it, so SetUp resets the server through its control endpoint.
class UpdateCheck : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    dir_ = new testing::TempDir();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server is started with its path.
    std::ofstream(dir_->path / "nodes.json") << R"({"nodes":[]})";
    // The constructor blocks until the child has printed its first line, so the address is known
    // here, or empty when the start failed.
    server_ = new FixtureProcess(testing::testconfig_args(dir_->path / "nodes.json"),
                                 "testconfig: listening ");
  }
  static void TearDownTestSuite() {
    // The server is stopped and waited for before the folder holding its nodes file goes.
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(server_->address().empty()) << "test configuration server did not start";
    auto settings = SettingsStore::load(dir_->path / "settings.json");
    ASSERT_TRUE(settings);
    state_.emplace(app_state_new(*settings));
    state_->config_server_client = std::make_shared<const ConfigServerClient>(server_->address());
    // A filled cache lets the checks run whatever hardware the test machine has;
    // NoMachineCodeSendsNothing empties it again.
    state_->machine_code_cache->set(std::string(64, 'a'));
    ASSERT_TRUE(control("/__control/reset", Json::object()));
  }

  // Uses a client of its own, so the control calls still reach the server after a test has
  // replaced the client in state_.
  Result<Json> control(const std::string& path, const Json& body) {
    ConfigServerClient c(server_->address());
    return send_config_server_request(c, http::Method::Post, path, std::nullopt, body);
  }
  void serve(const Json& latest) { ASSERT_TRUE(control("/__control/latest-version", latest)); }
  // Sets the whole reply body, envelope included, where serve() sets just the version data inside
  // it. Needed for replies whose envelope is itself malformed.
  void serve_text(const std::string& text) {
    ASSERT_TRUE(control("/__control/latest-reply", {{"text", text}}));
  }
  // The failure is tied to the one route, so control requests keep working while it is set.
  void script(const std::string& mode) {
    ASSERT_TRUE(control("/__control/fail", {{"route", "/latest-version"}, {"mode", mode}}));
  }
  // A failed request gives a null Json, which a range loop treats as empty; a caller that expects
  // an entry has to check that it found one.
  Json requests() {
    ConfigServerClient c(server_->address());
    auto r = send_config_server_request(c, http::Method::Get, "/__control/requests", std::nullopt,
                                        std::nullopt);
    return r ? (*r)["data"] : Json();
  }
  // The offer as copied into the runtime state. It is held apart from update_state, so the tests
  // look at both.
  std::optional<LatestClientVersion> mirrored() {
    return state_->runtime_state.snapshot().latest_client_version;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline FixtureProcess* server_ = nullptr;
  std::optional<AppState> state_;
};

// All rows share one state, so the order matters: 0.4.7-rc.1 follows a row that recorded an offer,
// and its check must clear that offer from both places.
TEST_F(UpdateCheck, DecidesByTheVersionRule) {
  struct Case {
    const char* latest;
    bool newer;
  };
  // Measured against 0.4.7-beta. The plain release 0.4.7 and the longer 0.4.7-beta.1 rank above
  // it, while 0.4.7-rc.1 does not count as newer, so this is not plain SemVer order. A leading v,
  // a leading space or an empty text means no update.
  const Case cases[] = {
      {"0.4.7-beta", false}, {"0.4.7", true},  {"0.4.7-beta.1", true}, {"0.4.7-rc.1", false},
      {"0.4.8-alpha", true}, {"0.5.0", true},  {"v0.5.0", false},      {" 0.5.0", false},
      {"", false},           {"0.4.6", false},
  };
  const std::string url = "https://pkg.example/q.run";
  for (const auto& c : cases) {
    serve({{"latest_version", c.latest}, {"download_url", url}});
    auto r = check_for_updates(nullptr, *state_);
    ASSERT_TRUE(r);
    // A version text that cannot be ranked, such as v0.5.0, still makes a successful check, just
    // one without an update.
    EXPECT_TRUE(r->success) << c.latest << ": " << r->error.value_or("");
    EXPECT_EQ(r->update_available, c.newer) << c.latest;
    EXPECT_EQ(r->current_version, "0.4.7-beta");
    auto snap = update_status_snapshot(*state_->update_state);
    EXPECT_EQ(snap.update_available, c.newer) << c.latest;
    if (c.newer) {
      EXPECT_EQ(r->to_json(), Json::parse(R"({"success":true,"updateAvailable":true,
        "currentVersion":"0.4.7-beta","latestVersion":")" +
                                          std::string(c.latest) +
                                          R"(","downloadUrl":"https://pkg.example/q.run"})"));
      EXPECT_EQ(snap.info, (UpdateInfo{"0.4.7-beta", c.latest, url}));
      EXPECT_EQ(mirrored(), (LatestClientVersion{c.latest, url}));
    } else {
      // Comparing the exact text shows that latestVersion, downloadUrl and error are left out
      // rather than sent as null.
      EXPECT_EQ(r->to_json().dump(),
                R"({"success":true,"updateAvailable":false,"currentVersion":"0.4.7-beta"})");
      EXPECT_FALSE(mirrored());
    }
  }
}

TEST_F(UpdateCheck, SendsThePlatformHeadersAndTokenWithoutUserAgent) {
  // The extra slashes must be trimmed from the base address, or the logged path would start with
  // more than one slash.
  state_->config_server_client =
      std::make_shared<const ConfigServerClient>(server_->address() + "//");
  auto r = check_for_updates(nullptr, *state_);
  ASSERT_TRUE(r && r->success) << r->error.value_or("");
  Json last;
  for (const auto& q : requests()) {
    // rfind with position 0 is a prefix test. The last match wins, so other logged requests do not
    // disturb the result.
    if (q["path"].get<std::string>().rfind("/latest-version", 0) == 0) last = q;
  }
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["path"], "/latest-version?platform=linux");
  EXPECT_TRUE(last["token"].get<bool>());
  EXPECT_EQ(last["version"], "0.4.7-beta");
  EXPECT_EQ(last["kind"], "tovel");
  EXPECT_TRUE(last["agent"].is_null()) << last.dump();
}

TEST_F(UpdateCheck, FailureTextsLeaveTheStateAlone) {
  struct Case {
    const char* name;
    std::function<void(UpdateCheck&)> script;
    const char* error;
  };
  // The rows follow the order of the checks: status, parsing, data, latest_version, download_url.
  // A null data counts as present, so the complaint moves on to latest_version, and a version of
  // the wrong type reads as missing. The address is required even when 0.0.1 would not be offered.
  const Case cases[] = {
      {"404", [](UpdateCheck& t) { t.script("status-msg:404"); }, "更新检查：最新版本请求返回失败"},
      {"503", [](UpdateCheck& t) { t.script("status-nomsg:503"); },
       "更新检查：最新版本请求返回失败"},
      {"html 200", [](UpdateCheck& t) { t.script("html:200"); }, "更新检查：无法解析最新版本响应"},
      {"empty", [](UpdateCheck& t) { t.script("empty"); }, "更新检查：无法解析最新版本响应"},
      {"cut body", [](UpdateCheck& t) { t.script("cut-body"); }, "更新检查：无法解析最新版本响应"},
      {"array", [](UpdateCheck& t) { t.serve_text("[]"); }, "更新检查：响应缺少 data 字段"},
      {"no data", [](UpdateCheck& t) { t.serve_text(R"({"code":10000})"); },
       "更新检查：响应缺少 data 字段"},
      {"data null", [](UpdateCheck& t) { t.serve_text(R"({"data":null})"); },
       "更新检查：响应缺少 latest_version 字段"},
      {"number",
       [](UpdateCheck& t) {
         t.serve({{"latest_version", 5}, {"download_url", "u"}});
       },
       "更新检查：响应缺少 latest_version 字段"},
      {"null",
       [](UpdateCheck& t) {
         t.serve({{"latest_version", nullptr}, {"download_url", "u"}});
       },
       "更新检查：响应缺少 latest_version 字段"},
      {"no url, not newer",
       [](UpdateCheck& t) {
         t.serve({{"latest_version", "0.0.1"}});
       },
       "更新检查：响应缺少 download_url 字段"},
  };
  const UpdateInfo earlier{"0.4.7-beta", "0.9.0", "https://e/x.run"};
  for (const auto& c : cases) {
    // Without the reset a row would still meet the failure scripted by the row before it.
    ASSERT_TRUE(control("/__control/reset", Json::object()));
    // Starts from a finished download of an earlier offer, so a failed check that cleared any of
    // the fields compared below would show.
    state_->update_state->set(UpdateState{earlier, earlier, "/x/0.9.0-x.run", false, "sig"});
    state_->runtime_state.set_latest_client_version(
        LatestClientVersion{"0.9.0", "https://e/x.run"});
    c.script(*this);
    auto r = check_for_updates(nullptr, *state_);
    // A failed check is still a value: the failure travels in success and error, not in the outer
    // Result.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_json(), (Json{{"success", false},
                                  {"updateAvailable", false},
                                  {"currentVersion", "0.4.7-beta"},
                                  {"error", c.error}}))
        << c.name;
    auto s = state_->update_state->get();
    EXPECT_EQ(s.available_update, earlier) << c.name;
    EXPECT_TRUE(s.downloaded_installer_path) << c.name;
    EXPECT_TRUE(mirrored()) << c.name;
  }
}

// The reply's code is not consulted, so 10099 passes. An empty download_url is a present field and
// is accepted, unlike the missing one in the table above.
TEST_F(UpdateCheck, AcceptsAnyCodeAndAnEmptyAddress) {
  serve_text(R"({"code":10099,"message":"x","data":{"latest_version":"0.5.0","download_url":""}})");
  auto r = check_for_updates(nullptr, *state_);
  ASSERT_TRUE(r && r->success);
  EXPECT_TRUE(r->update_available);
  EXPECT_EQ(r->download_url, "");
  EXPECT_EQ(update_status_snapshot(*state_->update_state).info->download_url, "");
}

TEST_F(UpdateCheck, TransportFailuresAndTheTimeLimit) {
  // An empty base address leaves only the path: nothing can be sent.
  state_->config_server_client = std::make_shared<const ConfigServerClient>("");
  auto r = check_for_updates(nullptr, *state_);
  EXPECT_EQ(r->error, "更新检查：请求最新版本失败");
  state_->config_server_client = std::make_shared<const ConfigServerClient>(server_->address());
  script("stall");
  // run_update_check takes the time limit as an argument, so the stalled reply costs 400 ms here.
  // Running out of time gives the same text as a request that could not be sent.
  auto stalled = run_update_check(*state_, {std::chrono::milliseconds(400)});
  EXPECT_EQ(stalled.error, "更新检查：请求最新版本失败");
}

TEST_F(UpdateCheck, KeepsADownloadOnlyForTheSameOffer) {
  const std::string url = "https://pkg.example/q.run";
  serve({{"latest_version", "0.5.0"}, {"download_url", url}});
  ASSERT_TRUE(check_for_updates(nullptr, *state_)->update_available);
  const UpdateInfo offer{"0.4.7-beta", "0.5.0", url};
  // Stands in for a finished download of exactly this offer, without a package host.
  state_->update_state->with([&](UpdateState& s) {
    s.downloaded_update = offer;
    s.downloaded_installer_path = "/x/0.5.0-q.run";
    s.downloaded_installer_signature = std::string(64, 's');
  });
  ASSERT_TRUE(check_for_updates(nullptr, *state_)->update_available);
  EXPECT_TRUE(state_->update_state->get().downloaded_installer_path);
  // The address stays the same and the version alone changes, which is enough to make it another
  // offer.
  serve({{"latest_version", "0.5.1"}, {"download_url", url}});
  ASSERT_TRUE(check_for_updates(nullptr, *state_)->update_available);
  auto s = state_->update_state->get();
  // The three fields describe one package and must go together; a single one left over fails this.
  EXPECT_FALSE(s.downloaded_installer_path || s.downloaded_update ||
               s.downloaded_installer_signature);
  EXPECT_EQ(s.available_update->latest_version, "0.5.1");
}

TEST_F(UpdateCheck, NoMachineCodeSendsNothing) {
  // With the code from SetUp still cached, the empty hardware folder below would not matter.
  state_->machine_code_cache->set(std::nullopt);
  testing::TempDir empty;
  ::setenv("ZUL_HARDWARE_ROOT", empty.path.c_str(), 1);
  state_->runtime_state.set_latest_client_version(LatestClientVersion{"0.9.0", "u"});
  auto r = check_for_updates(nullptr, *state_);
  ::unsetenv("ZUL_HARDWARE_ROOT");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error->rfind("设备识别：", 0), 0u) << *r->error;
  EXPECT_TRUE(mirrored());
  // Relies on the reset in SetUp having emptied the log, since earlier tests send this very
  // request.
  for (const auto& q : requests()) {
    EXPECT_NE(q["path"].get<std::string>().rfind("/latest-version", 0), 0u);
  }
}

}  // namespace
}  // namespace zul
