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
