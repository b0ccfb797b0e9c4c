#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <sstream>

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
  // The next record would pass the limit: the file starts anew with it, and the full one is kept
  // as the one older generation.
  std::ofstream(log_dir / "client.log.1") << "the generation before";
  log::target("zul_client_lib::test")->info("a record that does not fit");
  auto size = std::filesystem::file_size(log_dir / "client.log");
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, 200u);
  EXPECT_EQ(std::filesystem::file_size(log_dir / "client.log.1"), 39990u);
  // A burst of records keeps the newest full file only.
  auto logger = log::target("zul_client_lib::test");
  for (int i = 0; i < 2000; ++i) logger->info("burst record {}", i);
  EXPECT_LE(std::filesystem::file_size(log_dir / "client.log"), log::kLogFileLimit);
  EXPECT_GT(std::filesystem::file_size(log_dir / "client.log.1"), log::kLogFileLimit / 2);
  EXPECT_FALSE(std::filesystem::exists(log_dir / "client.log.2"));
  log::init_stdout_only();
}

// A FIFO in client.log's place makes that folder unusable at once; the next one is taken.
TEST(LogFolders, FifoInPlaceOfTheFileIsPassedOver) {
  testing::TempDir dir;
  auto first = dir.path / "first";
  std::filesystem::create_directories(first);
  ASSERT_EQ(::mkfifo((first / "client.log").c_str(), 0600), 0);
  EnvGuard e("ZUL_CLIENT_LOG_DIR", first.c_str());
  EnvGuard cfg("XDG_CONFIG_HOME", (dir.path / "cfg").c_str());
  auto done = std::async(std::launch::async, [] { return log::init("id"); });
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    int fd = ::open((first / "client.log").c_str(), O_RDWR | O_NONBLOCK);  // let it go on
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "log::init waited on the FIFO";
  }
  auto chosen = done.get();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, dir.path / "cfg" / "id" / "logs");
  log::init_stdout_only();
}

TEST(LogRecords, OutsideTextIsEscapedAndBounded) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 名称", "plain 名称"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("x\x1b[31my\x7f\0z", 10), "x\\x1b[31my\\x7f\\x00z"},
      {"nel\u0085 csi\u009b", "nel\\u0085 csi\\u009b"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"\u00a0 stays", "\u00a0 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::safe_record_text(c.in), c.out) << c.in;
  auto cut = log::safe_record_text(std::string(log::kMaxRecordText - 1, 'a') + "名字");
  EXPECT_LT(cut.size(), log::kMaxRecordText + 64);
  EXPECT_NE(cut.find("已截断"), std::string::npos);
  // No half character before the note.
  EXPECT_EQ(cut.substr(0, cut.find("…")), std::string(log::kMaxRecordText - 1, 'a'));
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFile, PrivateOneLinePerRecordAndALongNameWipesNothing) {
  testing::TempDir dir;
  EnvGuard e("ZUL_CLIENT_LOG_DIR", dir.path.c_str());
  // A log left readable by everyone is narrowed to the user.
  std::ofstream(dir.path / "client.log") << "earlier line\n";
  ::chmod((dir.path / "client.log").c_str(), 0644);
  ASSERT_TRUE(log::init("id"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "client.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto logger = log::target("zul_client_lib::test");
  logger->info("收到来自 {} 的拍一拍通知",
               "evil\n[2026-01-01 00:00:00.000 info zul_client_lib] forged");
  logger->info("收到来自 {} 的拍一拍通知", std::string(100000, 'n'));
  logger->flush();
  std::string text = read_text(dir.path / "client.log");
  EXPECT_EQ(text.find("earlier line"), 0u);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 3u) << text.substr(0, 300);
  EXPECT_NE(text.find("evil\\n[2026"), std::string::npos);
  EXPECT_LT(text.size(), log::kLogFileLimit);
  log::init_stdout_only();

  // A new file is created private too.
  testing::TempDir fresh;
  EnvGuard f("ZUL_CLIENT_LOG_DIR", fresh.path.c_str());
  ASSERT_TRUE(log::init("id"));
  ASSERT_EQ(::stat((fresh.path / "client.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log::init_stdout_only();
}

}  // namespace
}  // namespace zul
