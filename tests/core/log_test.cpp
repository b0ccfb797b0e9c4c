#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "engine/util/log.h"
#include "src/core/log.h"
#include "src/core/record_limiter.h"
#include "tests/core/log_files.h"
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
  EnvGuard run("XDG_RUNTIME_DIR", "/run/user/7");
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", nullptr);
    EXPECT_EQ(log::log_dir_candidates("id"),
              (std::vector<std::filesystem::path>{"/cfg/id/logs", "/run/user/7/id/logs"}));
  }
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", "");
    EXPECT_EQ(log::log_dir_candidates("id").size(), 2u);
  }
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", "/cfg/id/logs/");
    EXPECT_EQ(log::log_dir_candidates("id"),
              (std::vector<std::filesystem::path>{"/cfg/id/logs/", "/run/user/7/id/logs"}));
  }
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", "/mine");
    EXPECT_EQ(log::log_dir_candidates("id").front(), "/mine");
  }
  // The shared temporary folder is no candidate: anyone can make the folder there first.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/run"}) {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", nullptr);
    EnvGuard r("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(log::log_dir_candidates("id"), std::vector<std::filesystem::path>{"/cfg/id/logs"})
        << (runtime ? runtime : "(unset)");
  }
}

TEST(LogFolders, UnusableCandidateFallsThroughAndOlderFilesAreKept) {
  testing::TempDir dir;
  auto blocker = dir.path / "file";
  std::ofstream(blocker) << "x";
  EnvGuard e("ZUL_CLIENT_LOG_DIR", (blocker / "below").c_str());
  EnvGuard cfg("XDG_CONFIG_HOME", (dir.path / "cfg").c_str());
  auto log_dir = dir.path / "cfg" / "id" / "logs";
  std::filesystem::create_directories(log_dir);
  const auto full = log::kLogFileLimit - 10;
  // An existing log is appended to, not truncated.
  std::ofstream(log_dir / "client.log") << std::string(full, 'a');
  auto chosen = log::init("id");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, log_dir);
  EXPECT_EQ(std::filesystem::file_size(log_dir / "client.log"), full);
  // The next record would pass the limit: the file starts anew with it, the full one becomes
  // client.log.1 and the one before that client.log.2.
  std::ofstream(log_dir / "client.log.1") << "the generation before";
  log::target("zul_client_lib::test")->info("a record that does not fit");
  auto size = std::filesystem::file_size(log_dir / "client.log");
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, 200u);
  EXPECT_EQ(std::filesystem::file_size(log_dir / "client.log.1"), full);
  EXPECT_EQ(std::filesystem::file_size(log_dir / "client.log.2"), 21u);
  // A long burst of records keeps the newest kLogFiles files, the oldest of them full.
  auto logger = log::target("zul_client_lib::test");
  const std::string filler(200, 'r');
  const auto records = 3 * log::kLogFileLimit / 200;
  for (std::uintmax_t i = 0; i < records; ++i) logger->info("burst record {} {}", i, filler);
  EXPECT_LE(std::filesystem::file_size(log_dir / "client.log"), log::kLogFileLimit);
  for (const char* older : {"client.log.1", "client.log.2"}) {
    EXPECT_GT(std::filesystem::file_size(log_dir / older), log::kLogFileLimit - 300) << older;
    EXPECT_LE(std::filesystem::file_size(log_dir / older), log::kLogFileLimit) << older;
  }
  EXPECT_FALSE(std::filesystem::exists(log_dir / "client.log.3"));
  log::init_stdout_only();
}

struct FileState {
  std::string text;
  unsigned mode = 0;
  uid_t uid = 0;
  bool operator==(const FileState&) const = default;
};
FileState state_of(const std::filesystem::path& p) {
  FileState s;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return s;
  s.mode = st.st_mode & 07777;
  s.uid = st.st_uid;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  s.text = ss.str();
  return s;
}

// A folder the client must not write its log to is passed over for the next candidate, and
// whatever it points at stays as it was.
void expect_refused(const std::filesystem::path& folder, const std::filesystem::path& victim,
                    const char* what) {
  testing::TempDir fallback;
  EnvGuard e("ZUL_CLIENT_LOG_DIR", folder.c_str());
  EnvGuard cfg("XDG_CONFIG_HOME", fallback.path.c_str());
  const auto before = state_of(victim);
  auto chosen = log::init("id");
  log::target("zul_client_lib::test")->info("a record for the chosen folder");
  log::init_stdout_only();
  EXPECT_EQ(chosen, fallback.path / "id" / "logs") << what;
  EXPECT_EQ(state_of(victim), before) << what;
}

TEST(LogFolders, LinksAndFoldersOthersCanWriteAreRefused) {
  testing::TempDir dir;
  const auto theirs = dir.path / "theirs.txt";
  std::ofstream(theirs) << "their own file\n";
  ::chmod(theirs.c_str(), 0644);
  struct Case {
    const char* what;
    unsigned folder_mode;
    bool link_file;  // client.log a link to `theirs`
  };
  const Case cases[] = {
      {"client.log a link to another file", 0700, true},
      {"folder writable by everyone", 0777, false},
      {"folder writable by everyone, sticky like /tmp", 01777, false},
      {"folder writable by the group", 0770, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto folder = dir.path / ("case" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), c.folder_mode);
    if (c.link_file) std::filesystem::create_symlink(theirs, folder / "client.log");
    expect_refused(folder, c.link_file ? theirs : folder / "client.log", c.what);
  }
  // A new folder is made private whatever the umask, and so is usable.
  const auto old_mask = ::umask(0);
  {
    EnvGuard e("ZUL_CLIENT_LOG_DIR", (dir.path / "fresh" / "logs").c_str());
    auto chosen = log::init("id");
    log::init_stdout_only();
    EXPECT_EQ(chosen, dir.path / "fresh" / "logs");
    EXPECT_EQ(state_of(dir.path / "fresh" / "logs").mode, 0700u);
  }
  ::umask(old_mask);
}

// What another account can prepare: the folder, or a file or link in it, owned by that account
// (as another user would when the folder lay where anyone can make names).
TEST(LogFolders, FolderOrFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another uid";
  constexpr uid_t kOther = 65534;
  testing::TempDir dir;
  const auto theirs = dir.path / "theirs.txt";
  std::ofstream(theirs) << "their own file\n";
  ::chmod(theirs.c_str(), 0644);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  {
    auto folder = dir.path / "their-folder";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    expect_refused(folder, folder / "client.log", "folder of another user");
  }
  {
    auto folder = dir.path / "their-folder-with-link";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::filesystem::create_symlink(theirs, folder / "client.log");
    ASSERT_EQ(::lchown((folder / "client.log").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    expect_refused(folder, theirs, "their folder, client.log a link to their file");
  }
  {
    auto folder = dir.path / "own-folder-their-file";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(folder / "client.log") << "theirs\n";
    ::chmod((folder / "client.log").c_str(), 0666);
    ASSERT_EQ(::chown((folder / "client.log").c_str(), kOther, kOther), 0);
    expect_refused(folder, folder / "client.log", "client.log of another user");
  }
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

TEST(RecordSource, LoopbackIsOneSourceAndIpv6CountsByItsSlash64) {
  using boost::asio::ip::make_address;
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "本机"},
      {"127.0.0.61", "本机"},
      {"127.255.255.254", "本机"},
      {"::1", "本机"},
      {"::ffff:127.0.0.2", "本机"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8::ffff:1:2:3", "2001:db8::/64"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log::record_source(make_address(in)), want) << in;
}

TEST(RecordLimiter, SharesPerSourceKindAndAllWithOneCountPerWindow) {
  using namespace std::chrono_literals;
  log::RecordLimiter limiter(
      {.per_source = 2, .per_kind = 3, .total = 4, .window = 10s, .max_sources = 2});
  const auto t0 = log::RecordLimiter::Clock::time_point{} + 1h;
  struct Step {
    const char* kind;
    const char* source;
    std::chrono::seconds at;
    bool write;
    bool cut_begins;
    std::vector<std::string> ended;  // "kind count sources top top_count"
  };
  const Step steps[] = {
      {"tap", "a", 0s, true, false, {}},
      {"tap", "a", 1s, true, false, {}},
      {"tap", "a", 2s, false, true, {}},  // a's share of taps is spent
      {"tap", "a", 2s, false, false, {}},
      {"tap", "b", 3s, true, false, {}},   // b has its own share
      {"tap", "c", 3s, false, false, {}},  // all taps together: 3
      {"json", "a", 4s, true, false, {}},  // another kind, another share
      {"json", "b", 5s, false, true, {}},  // every kind together: 4
      {"json", "d", 5s, false, false, {}},
      {"json", "e", 5s, false, false, {}},  // past max_sources: counted as one more source
      // The tap window ends: one count, with the source that lost most.
      {"tap", "a", 10s, true, false, {"tap 3 2 a 2"}},
      {"tap", "a", 11s, true, false, {}},
      {"tap", "a", 12s, false, true, {}},
      // Any record reports any kind's ended window.
      {"other", "z", 15s, true, false, {"json 3 2 其他来源 2"}},
      {"other", "z", 25s, true, false, {"tap 1 1 a 1"}},
  };
  for (const auto& s : steps) {
    auto v = limiter.admit(s.kind, s.source, t0 + s.at);
    const std::string at =
        std::string(s.kind) + " " + s.source + " at " + std::to_string(s.at.count());
    EXPECT_EQ(v.write, s.write) << at;
    EXPECT_EQ(v.cut_begins, s.cut_begins) << at;
    std::vector<std::string> ended;
    for (const auto& e : v.ended) {
      ended.push_back(e.kind + " " + std::to_string(e.count) + " " + std::to_string(e.sources) +
                      " " + e.top_source + " " + std::to_string(e.top_count));
    }
    EXPECT_EQ(ended, s.ended) << at;
  }
}

// Every kind of record that outside input causes, of the client and of the engine, flooded from
// many sources (all of loopback among them) with long texts: the start-up record stays in the
// kept files, the flood's records are few and short, and a note says what was left out.
TEST(LogFlood, StartUpRecordsOutliveFloodsOfOutsideRecords) {
  testing::LogFiles files;
  ASSERT_TRUE(files.ok());
  auto client = log::target("zul_client_lib::flood");
  auto engine = wexo::log::target("wexo::flood");
  const std::string long_name(5000, 'N');
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    const auto loopback = "127.0.0." + std::to_string(2 + i % 60);
    const auto spoofed = "192.0.2." + std::to_string(i % 250);
    const auto source =
        log::record_source(boost::asio::ip::make_address(i % 2 ? loopback : spoofed));
    log::outside_record(client, spdlog::level::warn, i % 3 ? "拍一拍" : "浏览器界面拒绝请求",
                        source, "洪水记录 client {} {}", i, long_name);
    wexo::log::outside_record(engine, spdlog::level::err, i % 3 ? "引擎收包失败" : "引擎中转",
                              source, "洪水记录 engine {} {}", i, long_name);
  }
  EXPECT_TRUE(files.start_kept());
  const auto flood = files.lines_with("洪水记录");
  const auto& shares = wexo::log::RecordLimiter::Shares{};
  EXPECT_GT(flood.count, 0u);
  EXPECT_LE(flood.count, 2 * shares.total);
  EXPECT_LE(flood.longest, 200 + wexo::log::kMaxOutsideRecordText);
  EXPECT_GE(files.lines_with("的记录过于频繁").count, 2u);
}

// The engine's lines are written at a warning at once, and any other within a few seconds, not
// flushed one by one.
TEST(LogFlush, EngineLinesOnWarningOrByTheTimer) {
  testing::LogFiles files;
  ASSERT_TRUE(files.ok());
  auto engine = wexo::log::target("wexo::flush");
  EXPECT_EQ(engine->flush_level(), spdlog::level::warn);
  engine->warn("引擎警告行");
  EXPECT_EQ(files.lines_with("引擎警告行").count, 1u);
  engine->info("引擎信息行");
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(files.path() / "client.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    seen = ss.str().find("引擎信息行") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zul
