#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "src/core/replies.h"
#include "src/core/settings.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SettingsStore, MissingFileStartsEmptyAndFirstSetCreatesFolderAndFile) {
  testing::TempDir dir;
  auto path = dir.path / "sub" / "settings.json";
  auto store = SettingsStore::load(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->get("theme"));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(store->set("theme", "dark"));
  EXPECT_EQ(read_file(path), "{\n  \"theme\": \"dark\"\n}");
}

TEST(SettingsStore, FileFormatIsPrettySortedAndKeepsValues) {
  testing::TempDir dir;
  auto path = dir.path / "settings.json";
  auto store = *SettingsStore::load(path);
  ASSERT_TRUE(store.set("b", 1));
  ASSERT_TRUE(store.set("a", Json::parse(R"({"z":[1,{"y":null}],"x":[]})")));
  ASSERT_TRUE(store.set("b", "two"));
  ASSERT_TRUE(store.set("c", nullptr));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"a\": {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": null\n"
            "      }\n"
            "    ],\n"
            "    \"x\": []\n"
            "  },\n"
            "  \"b\": \"two\",\n"
            "  \"c\": null\n"
            "}");
  // What was written loads back the same.
  auto again = *SettingsStore::load(path);
  EXPECT_EQ(again.snapshot(), store.snapshot());
  EXPECT_EQ(serialize_settings({}), "{}");
}

TEST(SettingsStore, UnusableContentLoadsEmpty) {
  struct Case {
    std::string content;
    bool keeps_copy;
  };
  // A value nested some hundred thousand levels deep used to crash every start-up.
  const std::string deep =
      R"({"theme":"dark","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"[]", true},
                                         {"not json", true},
                                         {"{\"a\":", true},
                                         {"\"text\"", true},
                                         {deep, true}}) {
    SCOPED_TRACE(c.content.substr(0, 40));
    testing::TempDir dir;
    auto path = dir.path / "settings.json";
    write_file(path, c.content);
    auto store = SettingsStore::load(path);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->snapshot().empty());
    // The original stays until a set, and an unparsable one is also kept as a dated copy.
    EXPECT_EQ(read_file(path), c.content);
    size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      if (e.path().filename().string().starts_with("settings.json.unreadable-")) {
        ++copies;
        EXPECT_EQ(read_file(e.path()), c.content);
      }
    }
    EXPECT_EQ(copies, c.keeps_copy ? 1u : 0u);
  }
}

TEST(SettingsStore, PathThatIsAFolder) {
  testing::TempDir dir;
  auto path = dir.path / "settings.json";
  std::filesystem::create_directories(path);
  auto store = SettingsStore::load(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "设置：无法读取设置文件 " + path.string());

  // During a run: the set fails, and memory keeps what the file holds.
  testing::TempDir dir2;
  auto path2 = dir2.path / "settings.json";
  auto s2 = *SettingsStore::load(path2);
  std::filesystem::create_directories(path2);
  auto r = s2.set("k", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "设置：无法写入设置文件 " + path2.string());
  EXPECT_FALSE(s2.get("k"));
  auto reply = store_set(s2, "k", 2);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(*reply.error, "设置：保存 k 失败：设置：无法写入设置文件 " + path2.string());
  auto other = *SettingsStore::load(dir2.path / "other.json");
  EXPECT_TRUE(store_set(other, "k", 1).success);
}

TEST(SettingsStore, FailedWriteLeavesTheOldValue) {
  testing::TempDir dir;
  auto path = dir.path / "settings.json";
  auto store = *SettingsStore::load(path);
  ASSERT_TRUE(store.set("theme", "dark"));
  // The file's place becomes unwritable (a folder that cannot be replaced by the rename).
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "blocker");
  auto failed = store_set(store, "theme", "light");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(*store.get("theme"), "dark");
  EXPECT_EQ(store.snapshot(), (std::map<std::string, Json>{{"theme", "dark"}}));
  // Once writable again, the next set holds the previous value and the new one.
  std::filesystem::remove_all(path);
  ASSERT_TRUE(store.set("lang", "zh"));
  EXPECT_EQ(SettingsStore::load(path)->snapshot(),
            (std::map<std::string, Json>{{"lang", "zh"}, {"theme", "dark"}}));
}

TEST(SettingsStore, ConcurrentSetsLoseNoKey) {
  testing::TempDir dir;
  auto path = dir.path / "settings.json";
  auto store = *SettingsStore::load(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(store.set("k" + std::to_string(t * 100 + i), i));
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = *SettingsStore::load(path);
  EXPECT_EQ(loaded.snapshot().size(), 100u);
  // No temporary file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(SettingsReadingRules, PerKey) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: absent
    bool (*rule)(const SettingsStore&);
    bool expected;
  };
  const std::vector<Case> cases = {
      {"closeBehavior", nullptr, close_to_tray_enabled, true},
      {"closeBehavior", R"("tray")", close_to_tray_enabled, true},
      {"closeBehavior", R"("Tray")", close_to_tray_enabled, false},
      {"closeBehavior", R"("exit")", close_to_tray_enabled, false},
      {"closeBehavior", "1", close_to_tray_enabled, true},
      {"trayNotificationEnabled", nullptr, tray_notification_enabled, true},
      {"trayNotificationEnabled", "false", tray_notification_enabled, false},
      {"trayNotificationEnabled", R"("false")", tray_notification_enabled, true},
      {"httpServerEnabled", nullptr, http_server_enabled, true},
      {"httpServerEnabled", "0", http_server_enabled, true},
      {"httpServerEnabled", "false", http_server_enabled, false},
      {"silentStartEnabled", nullptr, silent_start_enabled, false},
      {"silentStartEnabled", R"("true")", silent_start_enabled, false},
      {"silentStartEnabled", "true", silent_start_enabled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "absent"));
    testing::TempDir dir;
    auto store = *SettingsStore::load(dir.path / "settings.json");
    if (c.value) ASSERT_TRUE(store.set(c.key, Json::parse(c.value)));
    EXPECT_EQ(c.rule(store), c.expected);
  }
}

TEST(SettingsStore, StringReadsAndNullLooksAbsent) {
  testing::TempDir dir;
  auto store = *SettingsStore::load(dir.path / "settings.json");
  ASSERT_TRUE(store.set("s", "v"));
  ASSERT_TRUE(store.set("n", 3));
  ASSERT_TRUE(store.set("z", nullptr));
  EXPECT_EQ(store.get_string("s"), "v");
  EXPECT_FALSE(store.get_string("n"));
  EXPECT_TRUE(store.get("z")->is_null());
}

}  // namespace
}  // namespace zul

namespace zul {
namespace {

// The count stays at or above the file's real size for the value, and close to it.
TEST(SettingsSize, CountCoversTheWrittenText) {
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(12345678901234LL),
      Json(-1.25e300),
      Json("plain"),
      Json("quote\" back\\ nl\n ctl\x01 中文"),
      Json::array(),
      Json::object(),
      Json::parse(R"({"a":[1,[2,[3,{"b":{}}]]],"c":"d","e":[[],{}]})"),
  };
  for (const auto& v : values) {
    const std::size_t real = serialize_settings({{"k", v}}).size();
    const std::size_t counted = settings_text_size(v, 1, 1u << 20) + 11;  // braces, key, indent
    EXPECT_GE(counted, real) << v.dump();
    EXPECT_LE(counted, real + 100) << v.dump();
  }
}

Json nested(int depth) {
  Json v = Json::array();
  for (int i = 0; i < depth; ++i) v = Json::array({v});
  return v;
}

// A value small as the page sends it but huge once indented is refused with a clear error; the
// file keeps its content and later sets go on working.
TEST(SettingsSize, OversizedValueAndStoreAreRefused) {
  testing::TempDir dir;
  auto store = SettingsStore::load(dir.path / "settings.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("theme", "dark"));
  const std::string before = read_file(dir.path / "settings.json");
  Json deep = Json::array();
  for (int i = 0; i < 3000; ++i) deep.push_back(nested(56));
  ASSERT_LT(deep.dump().size(), 400'000u);
  auto r = store_set(*store, "blob", deep);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "设置：保存 blob 失败：设置：值过大，写入设置文件后将超过 1048576 字节");
  EXPECT_EQ(read_file(dir.path / "settings.json"), before);
  EXPECT_FALSE(store->get("blob"));

  // The whole store: four values near the bound fit, the fifth does not.
  const std::string big(900'000, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->set("big" + std::to_string(i), big)) << i;
  auto fifth = store_set(*store, "big4", big);
  EXPECT_FALSE(fifth.success);
  EXPECT_EQ(fifth.error, "设置：保存 big4 失败：设置：设置文件将超过 4194304 字节");
  EXPECT_TRUE(store->set("theme", "light"));
  auto reloaded = SettingsStore::load(dir.path / "settings.json");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->get_string("theme"), "light");
  EXPECT_FALSE(reloaded->get("big4"));
}

}  // namespace
}  // namespace zul

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include "platform/files.h"

namespace zul {
namespace {

// Runs f on a thread; false when it has not returned within the limit, in which case the FIFO is
// opened from this side so the waiting open returns and the thread can end.
template <class F>
bool returns_within(F f, const std::filesystem::path& fifo) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return true;
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  done.wait();
  return false;
}

// A FIFO in a start-up file's place is refused at once instead of hanging the start.
TEST(StartupFiles, FifoIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  const auto fifo = dir.path / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(returns_within(
      [&] {
        auto store = SettingsStore::load(fifo);
        EXPECT_FALSE(store);
        if (!store) EXPECT_EQ(store.error().message(), "设置：无法读取设置文件 " + fifo.string());
      },
      fifo));
  EXPECT_TRUE(returns_within(
      [&] {
        auto text = platform::read_small_file(fifo);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), std::errc::invalid_argument);
      },
      fifo));
  // A regular file reads as before, through a link too where links are followed.
  write_file(dir.path / "plain.json", R"({"theme":"dark"})");
  std::filesystem::create_symlink(dir.path / "plain.json", dir.path / "link.json");
  auto linked = SettingsStore::load(dir.path / "link.json");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->get_string("theme"), "dark");
  EXPECT_FALSE(platform::read_small_file(dir.path / "link.json"));
}

}  // namespace
}  // namespace zul

#include <sys/wait.h>

namespace zul {
namespace {

// What interrupted writes left is removed at start; the files of a writer that still runs, of
// another user, and anything not named like them stay.
TEST(StartupFiles, StaleTemporaryFilesOfOurOwnAreRemoved) {
  testing::TempDir dir;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"settings.json.tmp-" + dead + "-123456", true},
      {"system-proxy.json.tmp-" + dead + "-9", true},
      {"settings.json.tmp-" + alive + "-77", false},  // this process is writing it
      {"settings.json.tmp-" + dead, false},
      {"settings.json.tmp-" + dead + "-12x", false},
      {"settings.json", false},
      {".tmp-" + dead + "-1", false},
  };
  for (const auto& c : cases) write_file(dir.path / c.name, "x");
  std::filesystem::create_directory(dir.path / ("folder.tmp-" + dead + "-5"));
  std::size_t expected = 0;
  std::string theirs;
  if (::geteuid() == 0) {
    theirs = "other.json.tmp-" + dead + "-3";
    write_file(dir.path / theirs, "x");
    ASSERT_EQ(::chown((dir.path / theirs).c_str(), 65534, 65534), 0);
  }
  for (const auto& c : cases) expected += c.removed;
  EXPECT_EQ(platform::remove_stale_temporary_files(dir.path), expected);
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(dir.path / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / ("folder.tmp-" + dead + "-5")));
  if (!theirs.empty()) EXPECT_TRUE(std::filesystem::exists(dir.path / theirs));
}

}  // namespace
}  // namespace zul
