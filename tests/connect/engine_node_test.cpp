// The engine manager over the real engine against the test node, inside a network namespace of
// the test's own (so the adapter it creates is invisible to the machine and vanishes with the
// process). Needs root; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "src/app/assembly.h"
#include "src/connect/client_workflow.h"
#include "src/connect/wexo_manager.h"
#include "src/core/command_args.h"
#include "src/core/command_bodies.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"

extern char** environ;

namespace zul {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "tok-connect";
const std::string kMachineCode(64, 'b');

// A fixture program as a child process; its first line says where it listens.
class Child {
 public:
  // Starts the program with its stdout on a pipe and waits up to 15 s for the first line. When the
  // pipe, the spawn or the match fails, port stays 0, so each test asserts a nonzero port before
  // it goes on.
  Child(std::vector<std::string> args, const std::string& pattern) {
    int out[2];
    // Both ends close on exec, while the dup2 copy on descriptor 1 carries no such flag, so the
    // child keeps only its stdout.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end open, a child that dies early would never give end of file, and
    // line() would poll until its deadline.
    close(out[1]);
    out_ = out[0];
    std::smatch m;
    auto first = line(15000);
    if (std::regex_search(first, m, std::regex(pattern))) {
      port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
  }
  // The pid check matters because kill with -1 signals every process the caller may signal, and
  // these tests run as root. The waitpid reaps the child, so it does not stay behind as a zombie.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::uint16_t port = 0;

 private:
  // Reads one byte at a time up to the newline. Each poll lasts at most 100 ms, so the deadline is
  // checked even when the child is silent; at the deadline or at end of file the partial text is
  // returned.
  std::string line(int timeout_ms) {
    std::string l;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return l;
      l += c;
    }
    return l;
  }
  pid_t pid_ = -1;
  // Stays open for the child's whole life, since writing to a pipe without a reader would raise
  // SIGPIPE in the child.
  int out_ = -1;
};

// Port 0 lets the system pick a free port, and the pattern reads the chosen one back from the
// node's first line.
struct TestNode : Child {
  explicit TestNode(const std::vector<std::string>& extra = {})
      : Child(args(extra), R"(listening 127\.0\.0\.1:(\d+))") {}
  // Static because it runs before the base class is constructed.
  static std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {
        TESTNODE_BINARY,   "--listen", "127.0.0.1:0", "--api-listen", "127.0.0.1:0", "--network",
        "198.51.100.0/24", "--token",  kToken,        "--log-level",  "warn"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

bool adapter_present() {
  return if_nametoindex(kAdapterName) != 0;
}

// Tries f every 20 ms and once more after the limit, so a condition that came true during the last
// sleep still counts.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class EngineNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root the flag stays false and SetUp skips each test. With root, the && keeps the ip
    // command from running unless unshare worked, so the machine's own loopback is left alone.
    if (geteuid() != 0) return;
    // A namespace of this process alone, with its loopback up. It is entered before the first
    // thread starts, so every later thread (runtime, engine) is created inside it.
    in_namespace_ =
        unshare(CLONE_NEWNET) == 0 &&
        platform::spawn_process({"ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and leaves manager null, which is why TearDown checks the
    // pointer.
    if (!in_namespace_) GTEST_SKIP() << "needs root and network namespaces";
    manager = std::make_unique<WexoManager>();
    manager->set_app_handle(app);
    manager->link_runtime_state(runtime);
  }
  void TearDown() override {
    if (manager) (void)manager->stop_kernel();
  }

  StartWexoRequest request(std::string token, std::uint16_t port) {
    return {std::move(token), "desk-1", "127.0.0.1", port, ""};
  }

  static inline bool in_namespace_ = false;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  RuntimeStateStore runtime;
  // Declared last and so destroyed first, while the runtime store and the app it was linked to
  // still exist.
  std::unique_ptr<WexoManager> manager;
};

TEST_F(EngineNodeTest, RegistersCreatesTheAdapterAndStopsAgain) {
  TestNode node;
  ASSERT_NE(node.port, 0);
  // The second round shows that a stop leaves the manager, the node and the adapter name ready for
  // another start.
  for (int round = 0; round < 2; ++round) {
    auto out = manager->start_kernel(request(kToken, node.port), kMachineCode);
    ASSERT_TRUE(out.success) << out.error.value_or("");
    EXPECT_EQ(out.ip->rfind("198.51.100.", 0), 0u) << *out.ip;
    EXPECT_TRUE(adapter_present());
    auto info = manager->query_engine_info();
    EXPECT_EQ(info.status, "connected");
    EXPECT_EQ(info.current_ip, out.ip);
    EXPECT_EQ(runtime.snapshot().connected_ip, out.ip);

    auto step = manager->stop_kernel_step();
    EXPECT_TRUE(step.success);
    EXPECT_TRUE(step.killed);
    // The adapter may briefly outlive the stop call, so its removal is awaited; this also keeps
    // the next round's presence check from seeing the old adapter.
    EXPECT_TRUE(eventually([] { return !adapter_present(); }, 5000ms)) << "round " << round;
  }
}

TEST_F(EngineNodeTest, ARefusedTokenEndsTheStartAtOnce) {
  TestNode node;
  ASSERT_NE(node.port, 0);
  auto before = std::chrono::steady_clock::now();
  auto out = manager->start_kernel(request("not-the-token", node.port), kMachineCode);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error, "连接令牌无效");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(manager->query_engine_info().error, kNoRunningEngine);
  EXPECT_FALSE(adapter_present());
}

TEST_F(EngineNodeTest, AServerThatRefusesEndsTheStartAndLeavesNothing) {
  TestNode node;
  ASSERT_NE(node.port, 0);
  // Nobody listens on the port after the node's.
  auto out = manager->start_kernel(request(kToken, static_cast<std::uint16_t>(node.port + 1)),
                                   kMachineCode);
  EXPECT_FALSE(out.success);
  EXPECT_TRUE(out.error);
  EXPECT_EQ(manager->query_engine_info().error, kNoRunningEngine);
  EXPECT_FALSE(adapter_present());
}

// A node that comes back with another key is refused by the engine for good: the session ends
// with that reason instead of reading "connecting" for ever, and the adapter goes with it.
TEST_F(EngineNodeTest, ANodeBackWithAnotherKeyEndsTheSessionWithTheReason) {
  // The node is told to come back with a new key, so the first start succeeds and the refusal
  // comes only later.
  TestNode node({"--key-bits", "1024", "--restart-after", "2", "--restart-key", "new"});
  ASSERT_NE(node.port, 0);
  auto out = manager->start_kernel(request(kToken, node.port), kMachineCode);
  ASSERT_TRUE(out.success) << out.error.value_or("");
  EXPECT_EQ(runtime.snapshot().wexo_connected_status, ConnectionStatus::Connected);
  EXPECT_TRUE(eventually(
      [&] { return runtime.snapshot().wexo_connected_status == ConnectionStatus::Disconnected; },
      15000ms));
  auto info = manager->query_engine_info();
  EXPECT_FALSE(info.success);
  EXPECT_EQ(info.error, kServerKeyChangedText);
  EXPECT_TRUE(eventually([] { return !adapter_present(); }, 5000ms));
}

// The whole road of a connect: the configuration server's node list and sealed node
// configuration (the test configuration server), the engine's registration (the test node), the
// records of a connected node, the stop, and a second connect.
TEST_F(EngineNodeTest, ConnectToServerThroughTheConfigurationServer) {
  TestNode node;
  ASSERT_NE(node.port, 0);
  testing::TempDir dir;
  {
    // The inner block closes the stream, so the file is complete before the configuration server
    // is given its path.
    std::ofstream nodes(dir.path / "nodes.json");
    nodes << R"({"nodes":[{"server_id":"n1","server_name":"测试节点","last_updated":"2026-01-01",)"
          << R"("server_ip":"127.0.0.1","server_port":)" << node.port
          << R"(,"server_api_port":18080,"token":")" << kToken << R"(","password":"pw"}]})";
  }
  Child config({"node", std::string(ZUL_SOURCE_DIR) + "/tests/fixtures/testconfig/testconfig.mjs",
                "--listen", "127.0.0.1:0", "--nodes", (dir.path / "nodes.json").string(),
                "--auto-bind", "desk-1"},
               R"(listening http://127\.0\.0\.1:(\d+))");
  ASSERT_NE(config.port, 0);
  setenv("ZUL_SERVER_URL", ("http://127.0.0.1:" + std::to_string(config.port)).c_str(), 1);
  AppState state = app_state_new(*SettingsStore::load(dir.path / "settings.json"));
  state.machine_code_cache->set(kMachineCode);
  wire_app_handle(state, app);

  for (int round = 0; round < 2; ++round) {
    // The name is given with a trailing space, while the saved name checked below must read
    // without it.
    auto r = connect_to_server(state, {std::nullopt, "测试节点 ", "desk-1"});
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(r->server_id, "n1");
    EXPECT_EQ(r->ip->rfind("198.51.100.", 0), 0u);
    EXPECT_TRUE(adapter_present());
    EXPECT_EQ(state.settings.get_string("lastConnectedServerId"), "n1");
    EXPECT_EQ(state.settings.get_string("lastConnectedServerName"), "测试节点");
    ASSERT_TRUE(state.connected_server->get());
    EXPECT_EQ(state.connected_server->get()->password, "pw");
    EXPECT_EQ(get_wexo_info(state)->status, "connected");
    EXPECT_TRUE(get_app_runtime_state(state)->is_connected);

    EXPECT_TRUE(stop_wexo(state)->success);
    EXPECT_FALSE(state.connected_server->get());
    EXPECT_FALSE(state.runtime_state.snapshot().is_connected);
    EXPECT_TRUE(eventually([] { return !adapter_present(); }, 5000ms));
  }
  // Dropped while the node, the configuration server and the rest of the state are still there.
  state.engine_manager.reset();
  // The variable belongs to the whole process, so it is removed before later tests run.
  unsetenv("ZUL_SERVER_URL");
}

}  // namespace
}  // namespace zul
