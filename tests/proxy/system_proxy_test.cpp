/*
 * Tests how the system proxy is switched on, switched off and recovered at start-up, on a store
 * kept as files in a temporary directory. Switching on returns a snapshot of the user's values,
 * which switching off takes back, while the backup file serves a later start when the run in
 * between has died. FailingStore and CrashingStore wrap the file store and break chosen operations
 * on their way to it. The GSettings values are shared by the whole process, so the tests that look
 * at the desktop set its mode and address before they begin.
 */
#include "src/proxy/system_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/core/temp_dir.h"

namespace zul {
namespace {

// GSettings keeps its values in memory for this process: the desktop of these tests.
const int kBackendSet = [] {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // The value is of no use: the constant exists so that setenv runs during static initialisation,
  // ahead of the tests. GIO picks its default backend once, so the variable has to be there before
  // the first GSettings object is made.
  return 0;
}();

namespace fs = std::filesystem;
using platform::parse_proxy_snapshot;
using platform::serialize_proxy_snapshot;

// All five fields are set, so a comparison with this value notices a field that got lost on the
// way. auto_detect is 1 because applying the PAC address turns it to 0, which makes a missing
// restore visible.
ProxySettingsSnapshot user_values() {
  ProxySettingsSnapshot s;
  s.auto_config_url = "http://wpad.example/proxy.pac";
  s.auto_detect = 1;
  s.proxy_enable = 1;
  s.proxy_server = "proxy.example:3128";
  s.proxy_override = "<local>";
  return s;
}

const std::string kOurUrl = "http://127.0.0.1:50321/zul-proxy.pac?source=zul";

// Reads through the stream buffer, which keeps whitespace and line ends as they are. A file that
// can't be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ProxySnapshot, Json) {
  EXPECT_EQ(
      serialize_proxy_snapshot({}),
      R"({"autoConfigUrl":null,"autoDetect":null,"proxyEnable":null,"proxyServer":null,"proxyOverride":null})");
  EXPECT_EQ(parse_proxy_snapshot(serialize_proxy_snapshot(user_values())), user_values());
  EXPECT_EQ(parse_proxy_snapshot("{}"), ProxySettingsSnapshot{});
  // 4294967295 is the largest unsigned 32-bit value and must not be cut or turned negative. The
  // unknown key "x" is skipped, even with an array as its value.
  EXPECT_EQ(parse_proxy_snapshot(R"({"autoDetect":4294967295,"x":[1]})")->auto_detect, 4294967295u);
  // The array form goes by position: the first element is the PAC address. It may be shorter than
  // the five fields.
  EXPECT_EQ(parse_proxy_snapshot(R"(["a", 1])")->auto_config_url, "a");
  // The numbers are refused because they don't fit an unsigned 32-bit integer: negative,
  // fractional, and 4294967296, one past the maximum. A repeated key is an error even when both
  // values agree, and six elements are one more than there are fields.
  for (const char* bad :
       {R"({"autoDetect":-1})", R"({"autoDetect":1.5})", R"({"autoDetect":4294967296})",
        R"({"proxyServer":5})", R"({"autoDetect":1,"autoDetect":1})", "not json", "5",
        R"([null,null,null,null,null,null])"}) {
    EXPECT_FALSE(parse_proxy_snapshot(bad)) << bad;
  }
}

TEST(FileStore, ValuesAndBackup) {
  testing::TempDir dir;
  auto store = platform::file_system_proxy(dir.path, nullptr);
  // No file has been written yet: that reads as a snapshot with every field unset, not as a
  // failure.
  EXPECT_EQ(*store->read_internet_settings(), ProxySettingsSnapshot{});
  ASSERT_TRUE(store->write_internet_settings(user_values()));
  ASSERT_TRUE(store->apply_pac_setting(kOurUrl));
  auto now = *store->read_internet_settings();
  EXPECT_EQ(now.auto_config_url, kOurUrl);
  // Was 1 in user_values(): applying a PAC address also switches auto-detection off.
  EXPECT_EQ(now.auto_detect, 0u);
  EXPECT_EQ(now.proxy_server, "proxy.example:3128");  // the manual proxy is left alone
  // An empty snapshot replaces the earlier values instead of being merged into them: the file
  // stays and holds five nulls.
  ASSERT_TRUE(store->write_internet_settings({}));
  EXPECT_EQ(read_file(dir.path / platform::kSystemProxyFile), serialize_proxy_snapshot({}));

  // The result has two layers: the outer one says whether reading worked, the inner optional
  // whether there is a backup. Having none is a success.
  EXPECT_FALSE(*store->read_proxy_backup());
  ASSERT_TRUE(store->write_proxy_backup(user_values()));
  // The backup comes back as its raw text, not parsed, hence the comparison with the serialised
  // form.
  EXPECT_EQ(**store->read_proxy_backup(), serialize_proxy_snapshot(user_values()));
  ASSERT_TRUE(store->delete_proxy_backup());
  // The second call finds nothing to delete and must still succeed, so callers needn't check
  // first.
  ASSERT_TRUE(store->delete_proxy_backup());
  EXPECT_FALSE(*store->read_proxy_backup());
  // No temporary file is left behind.
  for (auto& e : fs::directory_iterator(dir.path)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
  // A field of the wrong type reads as absent; a file that is not JSON is an error.
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the store reads it.
    std::ofstream(dir.path / platform::kSystemProxyFile) << R"({"autoDetect":"1","proxyEnable":1})";
  }
  auto odd = *store->read_internet_settings();
  EXPECT_FALSE(odd.auto_detect);
  EXPECT_EQ(odd.proxy_enable, 1u);
  { std::ofstream(dir.path / platform::kSystemProxyFile) << "garbage"; }
  EXPECT_FALSE(store->read_internet_settings());
}

// One row of the recovery table. url has to be set in every row, since the loop dereferences it.
// For backup, nullopt means that no file is written, whereas "{}" is a file that parses to a
// snapshot without values.
struct RecoveryCase {
  const char* name;
  std::optional<std::string> url;     // the address in the store at start-up
  std::optional<std::string> backup;  // the backup file's text
  ProxySettingsSnapshot expect;       // the store afterwards
  bool backup_after = false;
  std::string error;
};

TEST(CleanupSystemProxy, Cases) {
  ProxySettingsSnapshot left = user_values();
  ProxySettingsSnapshot left_without = user_values();
  // With the backup gone the user's own address is unknown, so recovery can only remove ours.
  // auto_detect stays at the 0 that switching on left, and the manual proxy fields are kept.
  left_without.auto_config_url.reset();
  left_without.auto_detect = 0;
  // The user's values as they look once a PAC address has been applied over them: another address
  // and auto_detect 0, the rest unchanged.
  auto with_url = [](std::string u) {
    auto s = user_values();
    s.auto_config_url = u;
    s.auto_detect = 0;
    return s;
  };
  // The address in the store decides first: if it belongs to another program, neither the store
  // nor the backup is touched. Ours is recognised even with port 1 in place of 50321. An
  // unreadable backup changes nothing either and is kept, while "{}" is a valid one and clears the
  // manual proxy too.
  const std::vector<RecoveryCase> cases{
      {"another program's PAC", "http://other/x.pac", serialize_proxy_snapshot({}),
       with_url("http://other/x.pac"), true, ""},
      {"own, backup restored", kOurUrl, serialize_proxy_snapshot(left), left, false, ""},
      {"own on another port", "http://127.0.0.1:1/zul-proxy.pac?source=zul",
       serialize_proxy_snapshot(left), left, false, ""},
      {"own, backup {}", kOurUrl, "{}", ProxySettingsSnapshot{}, false, ""},
      {"own, no backup", kOurUrl, std::nullopt, left_without, false, ""},
      {"own, unreadable backup", kOurUrl, "not json", with_url(kOurUrl), true,
       "系统代理：无法读取代理设置备份"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto store = platform::file_system_proxy(dir.path, nullptr);
    ASSERT_TRUE(store->write_internet_settings(with_url(*c.url)));
    if (c.backup) {
      // Written as plain text past write_proxy_backup, which takes a snapshot and so could not
      // produce "not json".
      ASSERT_TRUE(
          platform::write_file_atomically(dir.path / platform::kSystemProxyBackupFile, *c.backup));
    }
    auto r = cleanup_system_proxy(*store);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(*store->read_internet_settings(), c.expect) << c.name;
    EXPECT_EQ(bool(*store->read_proxy_backup()), c.backup_after) << c.name;
  }
}

// A start that finds its own PAC address (a run that died) keeps the user's snapshot.
TEST(SwitchOn, OwnAddressIsNeverTheUsers) {
  testing::TempDir dir;
  auto store = platform::file_system_proxy(dir.path, nullptr);
  auto stale = user_values();
  stale.auto_config_url = kOurUrl;
  ASSERT_TRUE(store->write_internet_settings(stale));
  ASSERT_TRUE(store->write_proxy_backup(user_values()));
  // The store holds our address and the backup holds the user's, so the snapshot must come from
  // the backup. Copying the store here would make our address the one that is restored later.
  auto snap = switch_system_proxy_on(*store, kOurUrl);
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, user_values());
  EXPECT_EQ(**store->read_proxy_backup(), serialize_proxy_snapshot(user_values()));
  ASSERT_TRUE(store->delete_proxy_backup());
  // Now there is no backup, and the store still holds our address from the call above. The
  // snapshot leaves the address unset, so that switching off won't put ours back.
  auto again = switch_system_proxy_on(*store, kOurUrl);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->auto_config_url);
}

// GSettings of the memory backend stand in for the user's GNOME desktop.
struct Gnome {
  Gnome() : s(g_settings_new("org.gnome.system.proxy")) {}
  ~Gnome() { g_object_unref(s); }
  std::string get(const char* key) {
    // GLib hands over a newly allocated string, which is copied and then released with g_free.
    gchar* v = g_settings_get_string(s, key);
    std::string out = v;
    g_free(v);
    return out;
  }
  void set(const char* key, const std::string& v) { g_settings_set_string(s, key, v.c_str()); }
  GSettings* s;
};

// g_settings_new aborts the process when its schema is missing, so the lookup is done by hand. The
// default source is borrowed and is null when no schemas are found at all; a schema that was found
// is a reference to give back. TRUE searches the parent sources as well.
bool gnome_schema_installed() {
  auto* src = g_settings_schema_source_get_default();
  if (!src) return false;
  auto* schema = g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE);
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

TEST(GnomeLayer, FollowsTheStoreAndRestoresTheUsersValues) {
  if (!gnome_schema_installed()) GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
  testing::TempDir dir;
  Gnome g;
  g.set("mode", "manual");
  g.set("autoconfig-url", "http://wpad.example/p.pac");
  auto hook = platform::gnome_proxy_hook(dir.path);
  ASSERT_TRUE(hook);
  auto store = platform::file_system_proxy(dir.path, hook);
  // The snapshot carries the store's values only. The desktop's former mode and address go to a
  // backup file of their own, which the checks below expect to appear and then to be removed.
  auto snap = switch_system_proxy_on(*store, kOurUrl);
  ASSERT_TRUE(snap);
  EXPECT_EQ(g.get("mode"), "auto");
  EXPECT_EQ(g.get("autoconfig-url"), kOurUrl);
  EXPECT_TRUE(fs::exists(dir.path / platform::kGnomeProxyBackupFile));
  ASSERT_TRUE(switch_system_proxy_off(*store, *snap));
  EXPECT_EQ(g.get("mode"), "manual");
  EXPECT_EQ(g.get("autoconfig-url"), "http://wpad.example/p.pac");
  EXPECT_FALSE(fs::exists(dir.path / platform::kGnomeProxyBackupFile));

  // GNOME still pointing at our address with no backup: the user's values count as "none".
  g.set("mode", "auto");
  g.set("autoconfig-url", kOurUrl);
  snap = switch_system_proxy_on(*store, kOurUrl);
  ASSERT_TRUE(snap);
  ASSERT_TRUE(switch_system_proxy_off(*store, *snap));
  EXPECT_EQ(g.get("mode"), "none");
  EXPECT_EQ(g.get("autoconfig-url"), "");
}

// A store of which one operation fails with "permission denied".
class FailingStore : public SystemProxySettings {
 public:
  // The operations that can be made to fail; the others are passed on to the inner store.
  enum class Op { Read, Write, Apply, WriteBackup };
  FailingStore(std::shared_ptr<SystemProxySettings> inner, Op failing)
      : inner_(std::move(inner)), failing_(failing) {}
  platform::SysResult<ProxySettingsSnapshot> read_internet_settings() override {
    if (failing_ == Op::Read) return wexo::fail(denied());
    return inner_->read_internet_settings();
  }
  platform::SysStatus write_internet_settings(const ProxySettingsSnapshot& s) override {
    if (failing_ == Op::Write) return wexo::fail(denied());
    return inner_->write_internet_settings(s);
  }
  platform::SysStatus apply_pac_setting(const std::string& url) override {
    if (failing_ == Op::Apply) return wexo::fail(denied());
    return inner_->apply_pac_setting(url);
  }
  platform::SysResult<std::optional<std::string>> read_proxy_backup() override {
    return inner_->read_proxy_backup();
  }
  platform::SysStatus write_proxy_backup(const ProxySettingsSnapshot& s) override {
    if (failing_ == Op::WriteBackup) return wexo::fail(denied());
    return inner_->write_proxy_backup(s);
  }
  platform::SysStatus delete_proxy_backup() override { return inner_->delete_proxy_backup(); }
  void notify_settings_changed() override { inner_->notify_settings_changed(); }

 private:
  static std::error_code denied() { return std::make_error_code(std::errc::permission_denied); }
  std::shared_ptr<SystemProxySettings> inner_;
  Op failing_;
};

// What a failed switch says names the system's proxy settings, the ones this desktop has.
TEST(SystemProxyTexts, EachFailedStepNamesTheSystemsSettings) {
  using Op = FailingStore::Op;
  struct Case {
    Op failing;
    int call;  // 0 start-up recovery, 1 switching on, 2 switching off
    const char* text;
  };
  // Op::Read is listed twice because start-up recovery and switching on word the same failure
  // differently.
  const Case cases[] = {
      {Op::Read, 0, "系统代理：无法读取系统代理设置"},
      {Op::Read, 1, "系统代理：无法读取当前系统代理设置"},
      {Op::WriteBackup, 1, "系统代理：无法备份当前系统代理设置"},
      {Op::Apply, 1, "系统代理：无法应用系统 PAC 代理设置"},
      {Op::Write, 2, "系统代理：恢复系统代理设置失败："},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto inner = platform::file_system_proxy(dir.path, nullptr);
    // Goes to the inner store directly: through the failing one, the Op::Write case would already
    // stop here.
    ASSERT_TRUE(inner->write_internet_settings(user_values()));
    FailingStore store(inner, c.failing);
    std::optional<Error> error;
    if (c.call == 0) {
      if (auto r = cleanup_system_proxy(store); !r) error = r.error();
    } else if (c.call == 1) {
      if (auto r = switch_system_proxy_on(store, kOurUrl); !r) error = r.error();
    } else if (auto r = switch_system_proxy_off(store, user_values()); !r) {
      error = r.error();
    }
    ASSERT_TRUE(error) << c.text;
    // Switching off adds the hint of the error's kind after the colon.
    EXPECT_EQ(error->message().rfind(c.text, 0), 0u) << error->message();
    EXPECT_EQ(error->chain().find("Windows"), std::string::npos) << error->chain();
  }
}

// A store that dies (as the process would) after a number of writes.
struct Crash {};
// Each changing call, notification included, counts as a step before it is passed on, so the call
// that dies never reaches the inner store. Reads are not counted.
class CrashingStore : public SystemProxySettings {
 public:
  CrashingStore(std::shared_ptr<SystemProxySettings> inner, int writes_left)
      : inner_(std::move(inner)), left_(writes_left) {}
  platform::SysResult<ProxySettingsSnapshot> read_internet_settings() override {
    return inner_->read_internet_settings();
  }
  platform::SysStatus write_internet_settings(const ProxySettingsSnapshot& s) override {
    step();
    return inner_->write_internet_settings(s);
  }
  platform::SysStatus apply_pac_setting(const std::string& url) override {
    step();
    return inner_->apply_pac_setting(url);
  }
  platform::SysResult<std::optional<std::string>> read_proxy_backup() override {
    return inner_->read_proxy_backup();
  }
  platform::SysStatus write_proxy_backup(const ProxySettingsSnapshot& s) override {
    step();
    return inner_->write_proxy_backup(s);
  }
  platform::SysStatus delete_proxy_backup() override {
    step();
    return inner_->delete_proxy_backup();
  }
  void notify_settings_changed() override {
    step();
    inner_->notify_settings_changed();
  }

 private:
  void step() {
    // Compares before it decrements: with left_ at 2, two calls pass and the third throws. With 0
    // the first one throws.
    if (left_-- == 0) throw Crash{};
  }
  std::shared_ptr<SystemProxySettings> inner_;
  int left_;
};

// A crash after each write of switching on, and of switching off: the next start-up puts back
// the user's values in the store and on the desktop.
TEST(CrashRecovery, AfterEachWriteOfStartAndStop) {
  bool gnome = gnome_schema_installed();
  for (int phase = 0; phase < 2; ++phase) {
    for (int crash_after = 0; crash_after < 4; ++crash_after) {
      testing::TempDir dir;
      Gnome g;
      g.set("mode", "manual");
      g.set("autoconfig-url", "http://wpad.example/p.pac");
      // Each call builds a new store and a new hook, as a new process would. Only the files in dir
      // and the GSettings values carry over from the crashed run to the recovery.
      auto make_store = [&] {
        return platform::file_system_proxy(dir.path, platform::gnome_proxy_hook(dir.path));
      };
      ASSERT_TRUE(make_store()->write_internet_settings(user_values()));
      bool crashed = false;
      try {
        if (phase == 0) {
          CrashingStore store(make_store(), crash_after);
          (void)switch_system_proxy_on(store, kOurUrl);
        } else {
          // Phase 1 switches on completely with an ordinary store first, so that the crash falls
          // within switching off.
          auto snap = switch_system_proxy_on(*make_store(), kOurUrl);
          ASSERT_TRUE(snap);
          CrashingStore store(make_store(), crash_after);
          (void)switch_system_proxy_off(store, *snap);
        }
      } catch (const Crash&) {
        crashed = true;
      }
      // Counts 0 to 2 have to crash, which means that either switch makes at least three counted
      // calls. With 3 it may run to its end; recovery must then cope with a finished switch.
      EXPECT_TRUE(crashed || crash_after >= 3) << phase << "/" << crash_after;
      // Has to succeed from every half-done state. With phase 0 and count 0 nothing was written
      // through the store, so recovery meets the user's own address and must leave it alone.
      auto r = cleanup_system_proxy(*make_store());
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*make_store()->read_internet_settings(), user_values())
          << phase << "/" << crash_after;
      if (gnome) {
        EXPECT_EQ(g.get("mode"), "manual") << phase << "/" << crash_after;
        EXPECT_EQ(g.get("autoconfig-url"), "http://wpad.example/p.pac");
      }
    }
  }
}

}  // namespace
}  // namespace zul
