// Helpers of the update suites: a fixture process that announces its address on its first line
// of standard output, a temporary folder, and Ed25519 keys made per run.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zul::testing {

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("ZUL_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(ZUL_TEST_SOURCE_DIR);
}

// A child started from an argument vector; its first output line must begin with `prefix`,
// followed by the address it listens on. Stopped with SIGTERM.
class FixtureProcess {
 public:
  FixtureProcess(std::vector<std::string> args, const std::string& prefix) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.rfind(prefix, 0) == 0) address_ = line.substr(prefix.size());
  }
  ~FixtureProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

inline std::string node_binary() {
  return std::filesystem::exists("/usr/bin/node") ? "/usr/bin/node" : "node";
}

// The test configuration server on a free loopback port, with its control endpoints.
inline std::vector<std::string> testconfig_args(const std::filesystem::path& nodes_file) {
  return {node_binary(), (source_dir() / "tests/fixtures/testconfig/testconfig.mjs").string(),
          "--listen",    "127.0.0.1:0",
          "--nodes",     nodes_file.string(),
          "--control"};
}

}  // namespace zul::testing
