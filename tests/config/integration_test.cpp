// The configuration commands against the test configuration server on loopback: every command's
// success and failure paths, with the runtime-state record checked after each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/app/assembly.h"
#include "src/config/machine_code.h"
#include "src/config/node_config.h"
#include "src/config/replies.h"
#include "src/config/server.h"
#include "src/core/app_state.h"
#include "src/core/command_bodies.h"

// Drives the client's configuration commands against a real server process on loopback and
// compares both the replies and the runtime-state snapshot with what is expected. A helper class
// spawns a Node script, learns its address from the first line it prints and stops it when
// destroyed. The fixture shares one such process among its tests, while each test gets a new
// application state and has the server reset and unbound first. Failures are scripted by control
// requests sent just before the command under test. The demo tests start processes of their own,
// one of them several times on the same state directory.
extern char** environ;

namespace zul {
namespace {

namespace fs = std::filesystem;

// ZUL_SOURCE_DIR, when set, wins over the path compiled into the binary, so a built test can run
// against a source tree in another place. An empty value counts as set and makes the paths
// relative to the working directory.
fs::path source_dir() {
  const char* s = std::getenv("ZUL_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(ZUL_TEST_SOURCE_DIR);
}

// The first id contains a slash, so requests for it show whether path segments are encoded. The
// second node leaves out last_updated and server_api_port, on which the checks for a missing date
// and for the default port 18080 depend.
const char* kNodes = R"({"nodes":[
  {"server_id":"n/1","server_name":"节点一","last_updated":"2026-01-02","server_ip":"127.0.0.1",
   "server_port":29872,"server_api_port":29873,"token":"tok-1","password":"pw-1"},
  {"server_id":"n2","server_name":"节点二","server_ip":"127.0.0.1","server_port":1,
   "token":"tok-2","password":"pw-2"}]})";

// ServiceCatalogueRefresh expects exactly this one service, replaces the text on the server and
// puts it back at its end.
const char* kServices = R"({"services":[{"serverId":"n/1","serverName":"节点一",
  "publisherDeviceName":"pub","publisherZulIp":"198.51.100.9","serviceId":"web",
  "serviceName":"网页","description":"","accessMode":"http","updatedAt":1}]})";

// The fixture process: started on a free loopback port, stopped with SIGTERM.
class TestConfig {
 public:
  // The suite's own node list and catalogue, with the control endpoints.
  explicit TestConfig(const fs::path& dir) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the process that reads it is started.
    std::ofstream(dir / "nodes.json") << kNodes;
    std::ofstream(dir / "services.json") << kServices;
    start({"--nodes", (dir / "nodes.json").string(), "--services", (dir / "services.json").string(),
           "--control"});
  }
  explicit TestConfig(std::vector<std::string> options) { start(std::move(options)); }
  ~TestConfig() {
    // pid_ is still -1 when start() gave up before spawning, and kill(-1) would signal every
    // process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits for the process to end as well as reaping it, so a test that starts another server
      // on the same state directory does so after the first has gone.
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  // Spawns the script with its standard output on a pipe and blocks until it has printed one line
  // or closed the pipe. There is no return value: on failure url_ stays empty, which is what the
  // tests check before going on.
  void start(std::vector<std::string> options) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, in the order they were added: the write end becomes standard
    // output, then the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string script = (source_dir() / "tests/fixtures/testconfig/testconfig.mjs").string();
    // Port 0 lets the kernel pick a free port, which is why the address has to be read back from
    // the output.
    std::vector<std::string> args = {"node", script, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not be changed or destroyed
    // until the spawn call has returned. The null pointer after them marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A bare "node" has no slash, so posix_spawnp looks it up on PATH.
    const char* node = fs::exists("/usr/bin/node") ? "/usr/bin/node" : "node";
    posix_spawnp(&pid_, node, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end before reading. While it is open, the read loop
    // would not see end of file if the child died without printing a line, and the test would
    // hang.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const std::string prefix = "testconfig: listening ";
    // Any other first line, such as an error text, leaves url_ empty and so counts as a failed
    // start.
    if (line.rfind(prefix, 0) == 0) url_ = line.substr(prefix.size());
  }

  pid_t pid_ = -1;
  std::string url_;
};

// A loopback port with nothing listening on it.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed structure asks for port 0, so bind takes a free port and getsockname reads its
  // number back. The socket is never put into the listening state.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// gtest builds a new fixture object for each test, so state_ starts empty every time, while the
// static directory and server last from SetUpTestSuite to TearDownTestSuite. Whatever a test
// changes on the server beyond what SetUp resets stays there for the next one.
class ConfigIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // loopback only, whatever the environment says
    // The process id keeps two runs of the suite on one machine out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("zul-cfg-it-" + std::to_string(getpid())));
    fs::create_directories(*dir_ / "hw/proc");
    // A fixed processor description makes the machine code independent of the computer the tests
    // run on.
    std::ofstream(*dir_ / "hw/proc/cpuinfo")
        << "processor : 0\nmodel name : Intel(R) Core(TM) i5-1135G7 @ 2.40GHz\ncpu cores : 1\n";
    // A hardware root without proc/cpuinfo, for tests in which computing the machine code must
    // fail.
    fs::create_directories(*dir_ / "empty");
    ::setenv("ZUL_HARDWARE_ROOT", (*dir_ / "hw").c_str(), 1);
    // Comes last because the constructor writes its node list and catalogue into the directory
    // made above.
    server_ = new TestConfig(*dir_);
  }
  // The server is stopped before its files are removed, and the path object is deleted last
  // because remove_all still reads it.
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
    ::unsetenv("ZUL_HARDWARE_ROOT");
  }

  // A fatal failure here makes gtest skip the test body, so one missing server shows up as this
  // message and not as a string of unrelated errors.
  void SetUp() override {
    ASSERT_FALSE(server_->url().empty()) << "test configuration server did not start";
    auto settings = SettingsStore::load(*dir_ / "settings.json");
    ASSERT_TRUE(settings);
    state_.emplace(app_state_new(*settings));
    // Replaces the client that app_state_new set up, so the commands go to the test server.
    state_->config_server_client = std::make_shared<const ConfigServerClient>(server_->url());
    // Both requests are needed for independent tests: the server outlives each test, and
    // WithoutAMachineCodeNothingIsSent expects a request log without the commands of earlier
    // tests.
    ASSERT_TRUE(control("/__control/reset", Json::object()));
    ASSERT_TRUE(control("/__control/unbind", Json::object()));
  }

  // A control request to the fixture (not part of the client's API).
  Result<Json> control(const std::string& path, const Json& body) {
    // A client of its own, not the one in state_, so control requests still reach the server after
    // a test has pointed state_ at another address.
    ConfigServerClient c(server_->url());
    return send_config_server_request(c, http::Method::Post, path, std::nullopt, body);
  }
  // Makes the server answer the next requests for a route in the given mode; the default of one
  // covers just the command that follows. A route is named without its last segment:
  // "/have-device-name" also applies to "/have-device-name/dev".
  void script(const std::string& route, const std::string& mode, int times = 1) {
    Json f = {{"route", route}, {"mode", mode}, {"times", times}};
    ASSERT_TRUE(control("/__control/fail", f));
  }
  // Gives the server's log of received requests, or a null value if the query fails. Tests take
  // back() as the command they have just run, so the query itself must not be the last entry.
  Json requests() {
    ConfigServerClient c(server_->url());
    auto r = send_config_server_request(c, http::Method::Get, "/__control/requests", std::nullopt,
                                        std::nullopt);
    return r ? (*r)["data"] : Json();
  }
  // Returned by value, so a snapshot kept by a test does not change when later commands run.
  AppRuntimeState runtime() const { return state_->runtime_state.snapshot(); }
  // Checks the code as well as the result, because a call counts as resolved even when the reply
  // carries a code other than 10000.
  void bind(const std::string& name) {
    auto r = config_bind_machine_code(*state_, name);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ((*r)["code"], 10000) << r->dump();
  }

  static inline fs::path* dir_ = nullptr;
  static inline TestConfig* server_ = nullptr;
  std::optional<AppState> state_;
};

// Takes one device from unbound to bound, renamed and refused. Code 10001, the answer for an
// unbound device, is a resolved reply that leaves the name and the node list empty.
TEST_F(ConfigIntegration, UnboundDeviceBindsRenamesAndReadsItsDetail) {
  auto detail = config_get_machine_code_detail(*state_);
  ASSERT_TRUE(detail) << detail.error().chain();
  EXPECT_EQ((*detail)["code"], 10001);
  EXPECT_EQ(runtime().device_name, "");
  auto configs = config_get_all_configs(*state_);
  ASSERT_TRUE(configs);
  EXPECT_EQ((*configs)["code"], 10001);
  EXPECT_TRUE(runtime().servers.empty());

  bind("设备一");
  EXPECT_EQ(runtime().device_name, "设备一");
  auto renamed = config_update_device_name(*state_, "设备 二");
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["code"], 10000);
  EXPECT_EQ(runtime().device_name, "设备 二");
  // Plants a wrong name, so the check below passes only if the detail command writes the name from
  // the reply into the runtime state.
  state_->runtime_state.set_device_name("stale");
  detail = config_get_machine_code_detail(*state_);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["data"]["device_name"], "设备 二");
  EXPECT_EQ(runtime().device_name, "设备 二");

  // A refused rename (name in use) is still a resolved call and leaves the name alone.
  ASSERT_TRUE(control("/__control/bind", {{"machine_code", "other"}, {"device_name", "taken"}}));
  auto refused = config_update_device_name(*state_, "taken");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], 10004);
  EXPECT_EQ(runtime().device_name, "设备 二");

  for (const auto& r : requests()) {
    // The fixture's own control requests are not client commands, so the header checks below leave
    // them out. rfind with position 0 is a prefix test.
    if (r["path"].get<std::string>().rfind("/__control", 0) == 0) continue;
    EXPECT_TRUE(r["token"].get<bool>()) << r.dump();
    EXPECT_EQ(r["version"], "0.4.7-beta");
    EXPECT_EQ(r["kind"], "tovel");
    EXPECT_EQ(r["agent"], "zul-tovel-client/0.4.7-beta");
    // A GET has no body and must not announce a content type; the log then holds null for it.
    const bool has_body = r["method"] != "GET";
    EXPECT_EQ(r["content_type"], has_body ? Json("application/json") : Json(nullptr)) << r.dump();
  }
}

// A name full of URL delimiters has to arrive as one path segment, so slash, question mark, hash
// and space are percent-encoded and 设 becomes its three UTF-8 bytes E8 AE BE. The hardware root is
// put back before the first ASSERT, since a failing one returns at once and would leave the empty
// root to later tests.
TEST_F(ConfigIntegration, HaveDeviceNameSendsOneSegmentWithoutToken) {
  ::setenv("ZUL_HARDWARE_ROOT", (*dir_ / "empty").c_str(), 1);  // no machine code needed
  auto r = config_have_device_name(*state_, "a/b?c#d 设");
  ::setenv("ZUL_HARDWARE_ROOT", (*dir_ / "hw").c_str(), 1);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["data"]["device_name"], "a/b?c#d 设");
  EXPECT_EQ((*r)["data"]["exists"], false);
  auto last = requests().back();
  EXPECT_EQ(last["path"], "/have-device-name/a%2Fb%3Fc%23d%20%E8%AE%BE");
  EXPECT_FALSE(last["token"].get<bool>());
}

TEST_F(ConfigIntegration, NodeListTimeAndDecryptedConfiguration) {
  bind("dev");
  auto configs = config_get_all_configs(*state_);
  ASSERT_TRUE(configs) << configs.error().chain();
  // The second node has no last_updated in kNodes, so its date must be absent and not an empty
  // string.
  EXPECT_EQ(runtime().servers, (std::vector<ServerSummary>{{"n/1", "节点一", "2026-01-02"},
                                                           {"n2", "节点二", std::nullopt}}));
  auto time_reply = config_get_server_time(*state_);
  ASSERT_TRUE(time_reply);
  EXPECT_EQ((*time_reply)["code"], 10000);
  // The plain command hands on the configuration still encrypted; decrypting it is the work of
  // workflow_fetch_config further down.
  auto sealed = config_get_config(*state_, "n/1");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE((*sealed)["data"]["encrypted_config"].is_string());
  EXPECT_EQ(requests().back()["path"], "/config/n%2F1");

  auto code = machine_code_task(*state_);
  ASSERT_TRUE(code);
  // The server's time goes into the decryption, so it must be fetched before the configuration.
  auto t = fetch_server_time(*state_, *code);
  ASSERT_TRUE(t) << t.error().chain();
  auto config = workflow_fetch_config(*state_->config_server_client, *code, "n/1", *t);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(*config, (ServerConfig{"n/1", "节点一", "127.0.0.1", 29872, 29873, "tok-1", "pw-1"}));
  // Fetched again so that the decryption gets the time served just before it, not one that may lie
  // in an earlier window.
  t = fetch_server_time(*state_, *code);
  auto defaulted = workflow_fetch_config(*state_->config_server_client, *code, "n2", *t);
  ASSERT_TRUE(defaulted);
  // 18080 is the client's default, as kNodes gives this node no API port.
  EXPECT_EQ(defaulted->server_api_port, 18080);

  // Sealed for the window of the time just served: the previous window does not open it.
  t = fetch_server_time(*state_, *code);
  auto stale =
      workflow_fetch_config(*state_->config_server_client, *code, "n/1", *t - kConfigWindowMs);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "配置解密：无法解密节点配置，请确认设备绑定和服务器时间一致");
  // Uses the current time, so the error comes from the HTTP status and not from a failed
  // decryption.
  auto missing = workflow_fetch_config(*state_->config_server_client, *code, "nope", *t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "配置服务器：节点不存在（HTTP 404）");
}

// Without the trimming, a base ending in "///" would turn the request into "////time".
TEST_F(ConfigIntegration, TrailingSlashesOfTheBaseAreDropped) {
  state_->config_server_client = std::make_shared<const ConfigServerClient>(server_->url() + "///");
  ASSERT_TRUE(config_get_server_time(*state_));
  EXPECT_EQ(requests().back()["path"], "/time");
}

// A missing platform and an empty one differ: nullopt sends "windows", while an empty string is
// sent as it is. In "linux x&y" the ampersand must be encoded, or it would begin a second query
// parameter.
TEST_F(ConfigIntegration, LatestVersionAndItsPlatform) {
  auto r = config_get_latest_version(*state_, std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(requests().back()["path"], "/latest-version?platform=windows");
  ASSERT_TRUE(runtime().latest_client_version);
  EXPECT_EQ(runtime().latest_client_version->version, "0.4.7-beta");
  ASSERT_TRUE(config_get_latest_version(*state_, std::string("")));
  EXPECT_EQ(requests().back()["path"], "/latest-version?platform=");
  ASSERT_TRUE(config_get_latest_version(*state_, std::string("linux x&y")));
  EXPECT_EQ(requests().back()["path"], "/latest-version?platform=linux%20x%26y");
}

TEST_F(ConfigIntegration, ScriptedFailuresOfTheNodeList) {
  bind("dev");
  // Fills the node list first, so every case below can show that a failed refresh keeps the
  // earlier list.
  ASSERT_TRUE(config_get_all_configs(*state_));
  const auto servers = runtime().servers;
  ASSERT_EQ(servers.size(), 2u);
  // In modes with a colon, the number after it is the HTTP status that the error text must show.
  struct Case {
    const char* mode;
    const char* rejection;  // nullptr: resolved (the reply reaches the page unchanged)
  } cases[] = {
      {"empty", "配置服务器：接口返回空响应（HTTP 200 OK）"},
      {"non-json", "配置服务器：接口返回了无法识别的数据（HTTP 200 OK）"},
      {"html:502", "配置服务器：接口返回了无法识别的数据（HTTP 502 Bad Gateway）"},
      {"status-msg:403", "配置服务器：脚本错误（HTTP 403）"},
      {"status-nomsg:500", "配置服务器：配置服务器返回了错误响应（HTTP 500）"},
      {"cut-body", "配置服务器：读取接口 /configs 响应失败"},
      // Refused before it is read into a value that every later copy would recurse through.
      {"deep", "配置服务器：接口返回了无法识别的数据（HTTP 200 OK）"},
      {"unknown-code", nullptr},
  };
  for (const auto& c : cases) {
    script("/configs", c.mode);
    auto r = config_get_all_configs(*state_);
    if (c.rejection) {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().message(), c.rejection) << c.mode;
    } else {
      ASSERT_TRUE(r) << c.mode << ": " << r.error().chain();
      EXPECT_EQ((*r)["code"], 10099);
    }
    // Checked for the resolved case too: a reply with an unknown code reaches the caller but must
    // not touch the list.
    EXPECT_EQ(runtime().servers, servers) << c.mode;
  }
}

// Runs commands that are refused, or answered with an unknown code, and compares the whole runtime
// record once at the end. The binding and the version fetched first give that record values that
// could be lost.
TEST_F(ConfigIntegration, RefusalsLeaveTheRuntimeStateAlone) {
  bind("dev");
  ASSERT_TRUE(config_get_latest_version(*state_, std::nullopt));
  const AppRuntimeState before = runtime();

  auto unknown = config_get_config(*state_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "配置服务器：节点不存在（HTTP 404）");
  // The client sends the empty name on; the HTTP 400 in the message shows that the server refused
  // it.
  auto empty_name = config_bind_machine_code(*state_, "");
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().message(), "配置服务器：设备名称无效（HTTP 400）");
  script("/have-device-name", "status-msg:500");
  auto have = config_have_device_name(*state_, "dev");
  ASSERT_FALSE(have);
  EXPECT_EQ(have.error().message(), "配置服务器：脚本错误（HTTP 500）");
  // An unknown code comes back as a resolved reply, hence ASSERT_TRUE here. The version stored
  // before must stay, which the final comparison shows.
  script("/latest-version", "unknown-code");
  auto latest = config_get_latest_version(*state_, std::string("linux"));
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["code"], 10099);
  script("/machine-code-detail", "unknown-code");
  ASSERT_TRUE(config_get_machine_code_detail(*state_));
  script("/bind-machine-code", "unknown-code");
  ASSERT_TRUE(config_bind_machine_code(*state_, "other-name"));
  script("/update-device-name", "status-nomsg:502");
  ASSERT_FALSE(config_update_device_name(*state_, "other-name"));
  EXPECT_EQ(runtime(), before);
}

// The check on begin() works because "code" sorts before "data" and "message"; a map in insertion
// order could begin with another key.
TEST_F(ConfigIntegration, RepeatedKeysKeepTheLastValue) {
  script("/time", "duplicate-keys");
  auto r = config_get_server_time(*state_);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["code"], 10000);
  EXPECT_EQ((*r)["message"], "ok");
  EXPECT_EQ(r->begin().key(), "code");  // keys in byte order
  EXPECT_GT((*r)["data"]["server_time"].get<std::int64_t>(), 1);
}

TEST_F(ConfigIntegration, InvalidUtf8IsReplacedNotRefused) {
  script("/time", "bad-utf8");
  auto r = config_get_server_time(*state_);
  ASSERT_TRUE(r) << r.error().chain();
  // Two replacement characters are expected, so the bad input is neither dropped nor a reason to
  // reject the reply.
  EXPECT_EQ((*r)["message"], "\uFFFD\uFFFD");
}

// Goes through the stages at which a request can fail: no connection, an unusable base address, no
// answer, and an answer whose body does not arrive. message() is the outer text, and
// messages().at(1) is the cause below it.
TEST_F(ConfigIntegration, TransportFailures) {
  state_->config_server_client = std::make_shared<const ConfigServerClient>(
      "http://127.0.0.1:" + std::to_string(closed_port()) + "///");
  auto r = config_get_all_configs(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置服务器：请求接口 /configs 失败");
  EXPECT_EQ(r.error().messages().at(1), "配置服务器：服务器拒绝连接，请确认配置服务正在运行");
  // An empty base address must end in an ordinary error from the request and not in an exception
  // or a crash.
  state_->config_server_client = std::make_shared<const ConfigServerClient>("");
  r = config_get_server_time(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置服务器：请求接口 /time 失败");

  // Short limits stand in for the 10-second ones.
  http::ClientSettings quick{kUserAgent, std::chrono::milliseconds(800),
                             std::chrono::milliseconds(800)};
  state_->config_server_client = std::make_shared<const ConfigServerClient>(server_->url(), quick);
  script("/time", "stall");
  r = config_get_server_time(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置服务器：请求接口 /time 失败");
  EXPECT_EQ(r.error().messages().at(1), "配置服务器：请求超时，请检查网络连接后重试");
  // Here the answer begins but its body stalls, so the error names reading the response and not
  // sending the request.
  script("/time", "stall-body");
  r = config_get_server_time(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置服务器：读取接口 /time 响应失败");
}

TEST_F(ConfigIntegration, WrongSaltIsRefusedByTheServer) {
  ::setenv("ZUL_MACHINE_TOKEN_SALT", "not-the-salt-of-the-server", 1);
  // The state and its client exist before the variable is changed, so a 401 here shows that the
  // salt is read when the request is made.
  auto r = config_get_server_time(*state_);
  ::unsetenv("ZUL_MACHINE_TOKEN_SALT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置服务器：机器码令牌无效（HTTP 401）");
}

TEST_F(ConfigIntegration, WithoutAMachineCodeNothingIsSent) {
  ::setenv("ZUL_HARDWARE_ROOT", (*dir_ / "empty").c_str(), 1);
  // The results are gathered first and checked after the hardware root is back, so a failing
  // ASSERT cannot leave the empty root behind. config_have_device_name is not among them, as it
  // needs no machine code.
  std::vector<Result<Json>> results = {config_get_all_configs(*state_),
                                       config_get_config(*state_, "n/1"),
                                       config_get_server_time(*state_),
                                       config_get_machine_code_detail(*state_),
                                       config_bind_machine_code(*state_, "x"),
                                       config_update_device_name(*state_, "x"),
                                       config_get_latest_version(*state_, std::nullopt)};
  auto code = get_machine_code(*state_);
  ::setenv("ZUL_HARDWARE_ROOT", (*dir_ / "hw").c_str(), 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "设备识别：无法读取 CPU 信息");
  }
  ASSERT_FALSE(code);
  for (const auto& r : requests()) {
    EXPECT_EQ(r["path"].get<std::string>().rfind("/__control", 0), 0u) << r.dump();
  }
  // Equal to a default-constructed record: the failed commands stored nothing at all.
  EXPECT_EQ(runtime(), AppRuntimeState{});
  // The same state now yields a code, so the earlier failure was not cached.
  auto now = get_machine_code(*state_);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size(), 64u);
}

TEST_F(ConfigIntegration, ServiceCatalogueRefresh) {
  const std::string url = server_->url();
  // The test server also plays the node's API, so its port, the digits after the last colon of the
  // address, becomes the node's API port.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  ConnectedServerConfig node{"n/1", "节点一", "127.0.0.1", 29872, port, "tok-1", "pw-1"};

  // Not connected: nothing is requested and the node record is forgotten.
  state_->connected_server->set(node);
  auto r = refresh_service_catalog(*state_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->to_json().dump(), R"({"success":true,"services":[]})");
  EXPECT_FALSE(state_->connected_server->get());

  // Sets only the connected status; the first refresh removed the node record, and without one the
  // result is again an empty success.
  state_->runtime_state.set_connected("n/1", "节点一", "198.51.100.5");
  r = refresh_service_catalog(*state_);  // connected, but no node record
  EXPECT_EQ(r->to_json().dump(), R"({"success":true,"services":[]})");

  state_->connected_server->set(node);
  r = refresh_service_catalog(*state_);
  ASSERT_TRUE(r->success) << r->error.value_or("");
  ASSERT_EQ(r->services.size(), 1u);
  EXPECT_EQ(r->services[0].service_name, "网页");
  EXPECT_EQ(runtime().published_services, r->services);
  EXPECT_EQ(runtime().service_catalog_updated_at, r->updated_at);
  EXPECT_FALSE(runtime().service_catalog_error);

  // Each case breaks one thing before the refresh: the catalogue text, the password or the port.
  // The last two start from the unchanged node, so they do not build on each other.
  struct Case {
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {[&] {
         ASSERT_TRUE(control("/__control/services", {{"text", "{\"services\":[{}]}"}}));
       },
       "服务中心：Tarnwick 返回的服务列表格式错误"},
      {[&] {
         auto wrong = node;
         wrong.password = "wrong";
         state_->connected_server->set(wrong);
       },
       "服务中心：Tarnwick 返回 HTTP 401，无法刷新服务列表"},
      {[&] {
         auto gone = node;
         gone.server_api_port = static_cast<std::uint16_t>(closed_port());
         state_->connected_server->set(gone);
       },
       "服务中心：向 Tarnwick 请求服务列表失败"},
  };
  // A failed refresh is still a resolved call with success set to false. It also clears the
  // services and the update time stored by the successful refresh above, so an old list is not
  // shown beside the error.
  for (const auto& c : cases) {
    c.arrange();
    r = refresh_service_catalog(*state_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, c.error);
    EXPECT_TRUE(r->services.empty());
    EXPECT_EQ(runtime().service_catalog_error, c.error);
    EXPECT_TRUE(runtime().published_services.empty());
    EXPECT_FALSE(runtime().service_catalog_updated_at);
  }
  // The server is shared with the rest of the suite, so the catalogue is put back.
  ASSERT_TRUE(control("/__control/services", {{"text", kServices}}));
}

// The demo set-up: the bundled node list and a device bound on its first request.
TEST(ConfigDemo, AutoBoundDeviceReadsTheDemoNode) {
  const auto dir = fs::temp_directory_path() / ("zul-cfg-demo-" + std::to_string(getpid()));
  fs::create_directories(dir / "proc");
  std::ofstream(dir / "proc/cpuinfo") << "processor : 0\nmodel name : AMD Ryzen 5 3600\n";
  ::setenv("ZUL_HARDWARE_ROOT", dir.c_str(), 1);
  {
    // No bind command follows, because --auto-bind has the server bind the device under the given
    // name on its first request. The enclosing block stops the server before the directory is
    // removed.
    TestConfig server({"--nodes",
                       (source_dir() / "tests/fixtures/testconfig/demo-nodes.json").string(),
                       "--auto-bind", "演示设备"});
    ASSERT_FALSE(server.url().empty());
    auto settings = SettingsStore::load(dir / "settings.json");
    ASSERT_TRUE(settings);
    AppState state = app_state_new(*settings);
    state.config_server_client = std::make_shared<const ConfigServerClient>(server.url());
    auto detail = config_get_machine_code_detail(state);
    ASSERT_TRUE(detail) << detail.error().chain();
    EXPECT_EQ(state.runtime_state.snapshot().device_name, "演示设备");
    ASSERT_TRUE(config_get_all_configs(state));
    // Exactly one node is required, since servers[0] is read below.
    ASSERT_EQ(state.runtime_state.snapshot().servers.size(), 1u);
    auto code = machine_code_task(state);
    ASSERT_TRUE(code);
    auto t = fetch_server_time(state, *code);
    ASSERT_TRUE(t);
    auto config = workflow_fetch_config(*state.config_server_client, *code,
                                        state.runtime_state.snapshot().servers[0].server_id, *t);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(*config, (ServerConfig{"demo-node", "演示节点", "127.0.0.1", 29872, 29873,
                                     "demo-token", "demo-password"}));
  }
  ::unsetenv("ZUL_HARDWARE_ROOT");
  fs::remove_all(dir);
}

// The bundled network's server keeps what the user did: a rename made through the client is
// there after a restart, and a state file it cannot read is set aside, not overwritten.
TEST(ConfigDemo, BindingsAndNamesSurviveARestart) {
  const auto dir = fs::temp_directory_path() / ("zul-cfg-state-" + std::to_string(getpid()));
  fs::create_directories(dir / "proc");
  std::ofstream(dir / "proc/cpuinfo") << "processor : 0\nmodel name : AMD Ryzen 7 5800X\n";
  ::setenv("ZUL_HARDWARE_ROOT", dir.c_str(), 1);
  // All three server runs use the same options and so the same state directory. Here --auto-bind
  // has no name after it, and the server makes up one beginning with "device-".
  const std::vector<std::string> options = {
      "--nodes", (source_dir() / "tests/fixtures/testconfig/demo-nodes.json").string(),
      "--auto-bind", "--state-dir", (dir / "state").string()};
  // Builds a new application state for each call, so the name can only have come from the server.
  // Errors are returned as text, which makes the comparison fail and shows the reason.
  auto detail_name = [&](const std::string& url) -> std::string {
    auto settings = SettingsStore::load(dir / "settings.json");
    if (!settings) return "no settings";
    AppState state = app_state_new(*settings);
    state.config_server_client = std::make_shared<const ConfigServerClient>(url);
    auto detail = config_get_machine_code_detail(state);
    if (!detail) return detail.error().chain();
    return state.runtime_state.snapshot().device_name;
  };
  {
    // The block ends this server before the next one starts on the same state directory.
    TestConfig server(options);
    ASSERT_FALSE(server.url().empty());
    EXPECT_EQ(detail_name(server.url()).rfind("device-", 0), 0u);
    auto settings = SettingsStore::load(dir / "settings.json");
    ASSERT_TRUE(settings);
    AppState state = app_state_new(*settings);
    state.config_server_client = std::make_shared<const ConfigServerClient>(server.url());
    auto renamed = config_update_device_name(state, "改过的名字");
    ASSERT_TRUE(renamed) << renamed.error().chain();
    EXPECT_EQ((*renamed)["code"], 10000);
  }
  {
    TestConfig server(options);
    ASSERT_FALSE(server.url().empty());
    EXPECT_EQ(detail_name(server.url()), "改过的名字");
  }
  // Half a file (a crash of some other writer): the server starts, the file is kept aside.
  std::ofstream(dir / "state/devices.json", std::ios::trunc) << R"({"devices":{"ab)";
  {
    TestConfig server(options);
    ASSERT_FALSE(server.url().empty());
    // The rename was in the damaged file, so the device is bound afresh under a made-up name.
    EXPECT_EQ(detail_name(server.url()).rfind("device-", 0), 0u);
  }
  // Exactly one file must have been set aside; zero would mean that the damaged file was lost.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir / "state")) {
    if (e.path().filename().string().rfind("devices.json.unreadable-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1);
  ::unsetenv("ZUL_HARDWARE_ROOT");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zul
