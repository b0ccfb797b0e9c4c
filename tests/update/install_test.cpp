// The whole self-update through a running client: the check against the test configuration
// server, the download from an HTTPS package host with this run's CA, and the install, after
// which the client exits 0 and the signed installer script reports, beside itself, the folder it
// runs in and the descriptors it inherited. The installer also leaves a failed outcome in the
// data folder, as a refused grant does: the next client, on the page's address and token of the
// first, logs it and reports it in its update status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/core/temp_dir.h"
#include "tests/update/fixture.h"

namespace zul {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kInstaller =
    "#!/bin/sh\n"
    "QUORVANE_VERSION=0.5.0\n"
    // Standard output replaced, not saved aside, so the shell's table stays as inherited.
    "exec > marker.tmp\n"
    "echo \"cwd=$(pwd)\"\n"
    "ls -l /proc/$$/fd\n"
    "printf 'result=failed\\nversion=0.5.0\\nmessage=grant refused\\n' "
    ">\"$XDG_CONFIG_HOME/com.brimvale.quorvane-desk/update-outcome\"\n"
    "mv marker.tmp marker.txt\n";

// Starts argv with standard output and error sent to files; -1 when it could not start.
pid_t start(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code, or -1 when the process did not end normally within the limit.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& d = dir_.path;
    for (auto sub : {"ca", "files", "config", "cache", "hw/proc"}) fs::create_directories(d / sub);
    ASSERT_TRUE(testing::make_test_ca(d / "ca"));
    key_.write_public_pem(d / "publisher.pem");
    write_file(d / "files/install.run", kInstaller);
    write_file(d / "files/install.run.sig", key_.sign(kInstaller));
    write_file(d / "nodes.json", R"({"nodes":[]})");
    write_file(d / "hw/proc/cpuinfo",
               "processor : 0\nmodel name : Update Test CPU\ncpu cores : 1\n");
    host_.emplace(testing::pkghost_args(d / "ca", d / "files", 1500), "pkghost: listening ");
    ASSERT_FALSE(host_->address().empty());
    auto args = testing::testconfig_args(d / "nodes.json");
    args.insert(args.end(), {"--latest-version", "0.5.0", "--download-url",
                             host_->address() + "/p/plain/install.run"});
    config_.emplace(args, "testconfig: listening ");
    ASSERT_FALSE(config_->address().empty());
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
    ::setenv("ZUL_HARDWARE_ROOT", (d / "hw").c_str(), 1);
    ::setenv("ZUL_SERVER_URL", config_->address().c_str(), 1);
    ::setenv("ZUL_CA_FILE", (d / "ca/ca.pem").c_str(), 1);
    ::setenv("ZUL_UPDATE_PUBLISHER_KEY_FILE", (d / "publisher.pem").c_str(), 1);
  }
  void TearDown() override {
    if (client_ > 0 && wait_exit(client_, std::chrono::milliseconds(0)) < 0) {
      kill(client_, SIGTERM);
      waitpid(client_, nullptr, 0);
    }
  }

  // One command in the running client; its reply's value.
  nlohmann::json invoke(const std::string& command) {
    const fs::path out = dir_.path / ("invoke-" + command + ".out");
    pid_t pid = start({ZUL_CLIENT_BIN, "--invoke", command}, out, dir_.path / "invoke.err");
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(70)), 0) << command << ": " << read_file(out);
    auto reply = nlohmann::json::parse(read_file(out), nullptr, false);
    return reply.is_object() ? reply["value"] : nlohmann::json();
  }

  testing::TempDir dir_;
  testing::SigningKey key_;
  std::optional<testing::FixtureProcess> host_;
  std::optional<testing::FixtureProcess> config_;
  pid_t client_ = -1;
};

TEST_F(Install, SignedInstallerRunsInItsFolderWithOnlyItsDescriptorsAndTheClientExits) {
  const fs::path out = dir_.path / "client.out";
  client_ = start({ZUL_CLIENT_BIN, "--browser", "--listen", "127.0.0.1:0"}, out,
                  dir_.path / "client.err");
  ASSERT_GT(client_, 0);
  ASSERT_TRUE(wait_for([&] { return read_file(out).find("ui: http") != std::string::npos; },
                       std::chrono::seconds(20)))
      << read_file(dir_.path / "client.err");

  auto check = invoke("check_for_updates");
  ASSERT_EQ(check["updateAvailable"], true) << check.dump();
  auto download = invoke("download_update");
  ASSERT_EQ(download["success"], true) << download.dump();
  auto install = invoke("install_update");
  ASSERT_EQ(install.dump(), R"({"success":true})");

  EXPECT_EQ(wait_exit(client_, std::chrono::seconds(20)), 0);
  client_ = -1;
  const fs::path folder = dir_.path / "cache/quorvane/zul-updates";
  ASSERT_TRUE(
      wait_for([&] { return fs::exists(folder / "marker.txt"); }, std::chrono::seconds(10)));
  std::ifstream marker(folder / "marker.txt");
  std::string line;
  std::getline(marker, line);
  EXPECT_EQ(line, "cwd=" + folder.string());
  // "lr-x------ 1 u g 64 Dec 16 06:55 3 -> /memfd:zul-installer (deleted)"
  std::map<int, std::string> fds;
  while (std::getline(marker, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto sp = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(sp + 1, arrow - sp - 1))] = line.substr(arrow + 4);
  }
  for (int fd : {0, 1, 2, 3}) EXPECT_TRUE(fds.count(fd)) << "descriptor " << fd;
  EXPECT_EQ(fds[3].rfind("/memfd:zul-installer", 0), 0u) << fds[3];
  // The shell keeps its own descriptor of the script (a copy of 3); nothing else came along.
  for (const auto& [fd, target] : fds) {
    if (fd > 3) EXPECT_EQ(target, fds[3]) << "descriptor " << fd << " -> " << target;
  }

  // The next client: the same page address and token, the outcome taken, logged and reported.
  auto ui_line = [](const std::string& text) {
    const auto at = text.find("ui: http");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  const std::string first_page = ui_line(read_file(out));
  const fs::path again = dir_.path / "client-again.out";
  client_ = start({ZUL_CLIENT_BIN, "--browser"}, again, dir_.path / "client-again.err");
  ASSERT_GT(client_, 0);
  ASSERT_TRUE(wait_for([&] { return read_file(again).find("ui: http") != std::string::npos; },
                       std::chrono::seconds(20)))
      << read_file(dir_.path / "client-again.err");
  EXPECT_EQ(ui_line(read_file(again)), first_page);
  const fs::path data = dir_.path / "config/com.brimvale.quorvane-desk";
  // The page's line comes before the client's setup, which takes the outcome; a command is
  // answered only once that setup is done.
  auto status = invoke("get_update_status");
  EXPECT_EQ(status["installFailure"], "更新安装失败：grant refused") << status.dump();
  EXPECT_FALSE(fs::exists(data / "update-outcome"));
  EXPECT_NE(read_file(data / "logs/client.log").find("更新安装失败：grant refused"),
            std::string::npos);
}

}  // namespace
}  // namespace zul
