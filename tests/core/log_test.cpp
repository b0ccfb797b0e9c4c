#include <gtest/gtest.h>

#include <fstream>

#include "src/core/log.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

struct EnvGuard {
  EnvGuard(const char* name, const char* value) : name(name) {
    if (const char* v = std::getenv(name)) old = v;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvGuard() { old ? setenv(name, old->c_str(), 1) : unsetenv(name); }
  const char* name;
  std::optional<std::string> old;
};

TEST(LogFolders, CandidateOrderAndDeduplication) {
  EnvGuard cfg("XDG_CONFIG_HOME", "/cfg");
  EnvGuard tmp("TMPDIR", "/tmpx");
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", nullptr);
    EXPECT_EQ(log::log_dir_candidates("id"),
              (std::vector<std::filesystem::path>{"/cfg/id/logs", "/tmpx/id/logs"}));
  }
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", "");
    EXPECT_EQ(log::log_dir_candidates("id").size(), 2u);
  }
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", "/cfg/id/logs/");
    EXPECT_EQ(log::log_dir_candidates("id"),
              (std::vector<std::filesystem::path>{"/cfg/id/logs/", "/tmpx/id/logs"}));
  }
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", "/mine");
    EXPECT_EQ(log::log_dir_candidates("id").front(), "/mine");
  }
}

TEST(LogFolders, UnusableCandidateFallsThroughAndFileSizeResets) {
  testing::TempDir dir;
  auto blocker = dir.path / "file";
  std::ofstream(blocker) << "x";
  EnvGuard e("ZUL_CLIENT_LOG_DIR", (blocker / "below").c_str());
  EnvGuard cfg("XDG_CONFIG_HOME", (dir.path / "cfg").c_str());
  auto log_dir = dir.path / "cfg" / "id" / "logs";
  std::filesystem::create_directories(log_dir);
  // An existing log is appended to, not truncated.
  std::ofstream(log_dir / "client.log") << std::string(39990, 'a');
  auto chosen = log::init("id");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, log_dir);
  EXPECT_EQ(std::filesystem::file_size(log_dir / "client.log"), 39990u);
  // The next record would pass the limit: the file starts anew with it.
  log::target("zul_client_lib::test")->info("a record that does not fit");
  auto size = std::filesystem::file_size(log_dir / "client.log");
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, 200u);
  log::init_stdout_only();
}

}  // namespace
}  // namespace zul
