// The installer download against a loopback HTTPS package host with a CA made for this run:
// progress, naming and the record of a good package, and every refusal, each leaving no record.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "src/app/assembly.h"
#include "src/core/app_state.h"
#include "src/update/download.h"
#include "src/update/update.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"
#include "tests/update/fixture.h"

namespace zul {
namespace {

namespace fs = std::filesystem;
using testing::FixtureProcess;
using testing::read_file;
using testing::write_file;

// Both the package body and the message that is signed, so a test can compare the stored file with
// it byte for byte.
const std::string kScript = "#!/bin/sh\necho installed\n";

// The CA, the signed packages and the HTTPS host are made once for the suite. Each test has its
// own cache folder, app and state, so files and records do not carry over.
class Download : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    dir_ = new testing::TempDir();
    const fs::path& d = dir_->path;
    fs::create_directories(d / "ca");
    fs::create_directories(d / "files");
    // The host is started with the certificate and key made here, so this has to come first. The
    // result is kept and asserted in SetUp, where a failure stops the test with a clear message.
    ca_ok_ = testing::make_test_ca(d / "ca");
    // Only the public half of good is published. Signatures by wrong are well formed but belong to
    // a key the download does not know.
    testing::SigningKey good, wrong;
    good.write_public_pem(d / "publisher.pem");
    const std::string big(4096, 'b');
    // The signature lies beside the package under the same name with .sig added.
    auto put = [&](const std::string& name, const std::string& body, const std::string& sig) {
      write_file(d / "files" / name, body);
      write_file(d / "files" / (name + ".sig"), sig);
    };
    put("pkg.run", kScript, good.sign(kScript));
    put("abc.run", "abc", good.sign("abc"));
    std::string flipped = kScript;
    // Turns the b of /bin (0x62) into c (0x63): same length, one bit different, so only the
    // signature can tell it from the original.
    flipped[3] ^= 0x01;
    put("flipped.run", flipped, good.sign(kScript));
    put("wrongkey.run", kScript, wrong.sign(kScript));
    put("big.run", big, good.sign(big));
    // A genuine signature with the last of its 64 bytes cut off.
    put("short.run", kScript, good.sign(kScript).substr(0, 63));
    // The 3000 ms are the pause of the slow mode. They must stay above the 1500 ms limit in
    // TimeLimitWhileReading and below the 10 s limit from SetUp, under which
    // OfferChangedMidDownloadAndASecondCall has to finish.
    host_ = new FixtureProcess(testing::pkghost_args(d / "ca", d / "files", 3000),
                               "pkghost: listening ");
    ::setenv("ZUL_CA_FILE", (d / "ca/ca.pem").c_str(), 1);
    ::setenv("ZUL_UPDATE_PUBLISHER_KEY_FILE", (d / "publisher.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete host_;
    delete dir_;
    ::unsetenv("ZUL_CA_FILE");
    ::unsetenv("ZUL_UPDATE_PUBLISHER_KEY_FILE");
  }
  void SetUp() override {
    ASSERT_TRUE(ca_ok_) << "openssl could not make the test CA";
    ASSERT_FALSE(host_->address().empty()) << "package host did not start";
    auto settings = SettingsStore::load(cache_.path / "settings.json");
    ASSERT_TRUE(settings);
    state_.emplace(app_state_new(*settings));
    // Not created here: a download has to make the missing folders itself, and the first test
    // checks the mode it gives them.
    options_.folder = cache_.path / "quorvane" / "zul-updates";
    options_.total_timeout = std::chrono::seconds(10);
  }

  // The mode in the path selects how the host delivers the file; the last part is the file name a
  // package is normally stored under.
  std::string url(const std::string& mode, const std::string& name) const {
    return host_->address() + "/p/" + mode + "/" + name;
  }
  UpdateInfo offer(const std::string& u) const { return {"0.4.7-beta", "0.5.0", u}; }
  CommandResult download(const std::string& u) {
    // Replaces the whole state, record included. A test can therefore download repeatedly, and
    // whatever expect_no_record finds was left by the latest call.
    state_->update_state->set(UpdateState{offer(u), {}, {}, false, {}});
    return run_download(app_, *state_, options_);
  }
  std::vector<int> progress() {
    std::vector<int> out;
    // Events may be added from a download thread, so the list is read under the app's mutex.
    std::lock_guard lock(app_->mutex);
    for (const auto& [name, payload] : app_->events) {
      EXPECT_EQ(name, "update-download-progress");
      out.push_back(payload.get<int>());
    }
    return out;
  }
  // Also wants the in-progress flag down: if it stayed up after a refusal, the next attempt would
  // be turned away as already running.
  void expect_no_record(const char* what) {
    auto s = state_->update_state->get();
    EXPECT_FALSE(s.download_in_progress) << what;
    EXPECT_FALSE(s.downloaded_update || s.downloaded_installer_path ||
                 s.downloaded_installer_signature)
        << what;
  }
  bool folder_empty() const {
    // A refusal can come before the folder is made, so a missing folder counts as empty.
    return !fs::exists(*options_.folder) || fs::is_empty(*options_.folder);
  }
  // The host's count of accepted connections (this request's included).
  long connections() {
    // A new handle has no open connection to reuse, so each call adds exactly one to the count it
    // reads.
    CURL* c = curl_easy_init();
    std::string body;
    const std::string u = host_->address() + "/__connections";
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, (dir_->path / "ca/ca.pem").c_str());
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning fewer bytes than were offered would make curl abort the
    // transfer.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_cleanup(c);
    // Two failed counts cannot pass for success: with -1 both times, the caller's before + 1 is 0,
    // not -1.
    return ok && !body.empty() ? std::stol(body) : -1;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline FixtureProcess* host_ = nullptr;
  static inline bool ca_ok_ = false;
  testing::TempDir cache_;
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  std::optional<AppState> state_;
  DownloadOptions options_;
};

TEST_F(Download, RecordsASignedPackageInThePrivateFolder) {
  auto r = download(url("plain", "pkg.run"));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.to_json().dump(), R"({"success":true})");
  // The stored name is the offered version, a dash and the last part of the address.
  const fs::path file = *options_.folder / "0.5.0-pkg.run";
  auto s = state_->update_state->get();
  EXPECT_EQ(s.downloaded_installer_path, file);
  EXPECT_EQ(s.downloaded_update, offer(url("plain", "pkg.run")));
  EXPECT_EQ(s.downloaded_installer_signature->size(), 64u);
  EXPECT_FALSE(s.download_in_progress);
  EXPECT_EQ(read_file(file), kScript);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Owner-only modes keep other users from reading or replacing
  // the package between download and installation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(options_.folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(progress().back(), 100);
}

TEST_F(Download, ProgressEvents) {
  // One of the three bytes makes 33 percent.
  ASSERT_TRUE(download(url("drip", "abc.run")).success);
  // The last byte read is 99: 100 waits for the signature.
  EXPECT_EQ(progress(), (std::vector<int>{33, 99, 100}));
  // progress() returns everything since the app was made, so the first run's events have to go.
  app_->events.clear();
  ASSERT_TRUE(download(url("chunked", "pkg.run")).success);
  // A chunked reply states no length, so no percentage can be worked out and the sole event is the
  // final 100.
  EXPECT_EQ(progress(), (std::vector<int>{100}));
}

TEST_F(Download, NamesAndRedirects) {
  ASSERT_TRUE(download(url("named", "pkg.run")).success);
  // The address ends in pkg.run, yet the name supplied by the host's reply is the one used after
  // the version.
  EXPECT_EQ(state_->update_state->get().downloaded_installer_path,
            *options_.folder / "0.5.0-named.run");
  auto five = download(url("hops5", "pkg.run"));
  EXPECT_TRUE(five.success) << five.error.value_or("");
  // Five redirects are followed and the sixth is not. Going over the limit is reported like a
  // request that could not be made.
  EXPECT_EQ(download(url("hops6", "pkg.run")).error, "更新下载：无法发起下载安装包请求");
  expect_no_record("six redirects");
}

TEST_F(Download, RefusalsLeaveNoRecord) {
  const std::string http_url = "http://" + host_->address().substr(8) + "/p/plain/pkg.run";
  // A changed body, a foreign key, a short signature and a missing one share one text. In the
  // tohttp row the address itself is HTTPS and the redirect leads away from it, so the rule holds
  // for redirect targets too.
  struct Case {
    std::string url;
    const char* error;
  };
  // No failure leaves a file behind, a partly received one included.
  const Case cases[] = {
      {url("plain", "flipped.run"), "更新下载：安装包签名无效"},
      {url("plain", "wrongkey.run"), "更新下载：安装包签名无效"},
      {url("plain", "short.run"), "更新下载：安装包签名无效"},
      {url("nosig", "pkg.run"), "更新下载：安装包签名无效"},
      {url("cut", "pkg.run"), "更新下载：读取下载内容失败"},
      {url("tohttp", "pkg.run"), "更新下载：下载地址必须使用 HTTPS"},
      {url("plain", "missing.run"), "更新下载：下载安装包请求失败"},
      {"ftp://127.0.0.1/pkg.run", "更新下载：下载地址必须使用 HTTPS"},
      {"not a url", "更新下载：无法发起下载安装包请求"},
  };
  for (const auto& c : cases) {
    // Clears the folder and the events, so the checks below speak of this row alone.
    fs::remove_all(*options_.folder);
    app_->events.clear();
    auto r = download(c.url);
    EXPECT_FALSE(r.success) << c.url;
    EXPECT_EQ(r.error, c.error) << c.url;
    // A package that is not checked is never shown as complete.
    const auto seen = progress();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 0) << c.url;
    expect_no_record(c.url.c_str());
    EXPECT_TRUE(folder_empty()) << c.url;
  }
  // A plain-HTTP address is refused before anything is sent.
  const long before = connections();
  EXPECT_EQ(download(http_url).error, "更新下载：下载地址必须使用 HTTPS");
  EXPECT_EQ(connections(), before + 1);  // only the count request itself
  expect_no_record("http");
}

TEST_F(Download, SizeCapAnnouncedOrReceived) {
  options_.max_size = 1000;
  // 4096 bytes against a cap of 1000. The plain reply announces its length, so it can be refused
  // up front; the chunked one below does not, and the cap has to act on the bytes received.
  EXPECT_EQ(download(url("plain", "big.run")).error, "更新下载：安装包超过大小上限");
  expect_no_record("announced");
  EXPECT_EQ(download(url("chunked", "big.run")).error, "更新下载：安装包超过大小上限");
  expect_no_record("received");
  EXPECT_TRUE(folder_empty());
  // A body without end, offered three times, leaves nothing each time.
  options_.max_size = 64 * 1024;
  for (int i = 0; i < 3; ++i) {
    // Such a body cannot complete, so the size cap has to end it. Had the 10 s limit struck first,
    // the text would be a different one.
    EXPECT_EQ(download(url("endless", "pkg.run")).error, "更新下载：安装包超过大小上限");
    EXPECT_TRUE(folder_empty()) << i;
  }
}

// Without $XDG_CACHE_HOME and $HOME the default folder is under the user database's home; with
// no entry there either, the text still says which folder it needed.
TEST_F(Download, NoFolderCanBeNamed) {
  // Copies the value, because the pointer from getenv may not survive the unsetenv calls below.
  auto keep = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto home = keep("HOME"), cache = keep("XDG_CACHE_HOME");
  // Static storage lets the lambda in the table use it without a capture. It is assigned
  // separately so that a repeated run takes that run's cache folder instead of the first one's.
  static fs::path database_home;
  database_home = cache_.path / "home";
  struct Case {
    const char* name;
    platform::HomeLookup user_home;
    std::optional<fs::path> folder;  // where the package lands; none: no folder can be named
  };
  const Case cases[] = {
      {"no entry", [] { return std::optional<fs::path>(); }, std::nullopt},
      {"an entry", [] { return std::optional<fs::path>(database_home); },
       database_home / ".cache/quorvane/zul-updates"},
  };
  for (const auto& c : cases) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    // With no folder given, the download has to work out the default one.
    options_.folder.reset();
    options_.user_home = c.user_home;
    auto r = download(url("plain", "pkg.run"));
    // Put back before anything is checked, so a failed expectation cannot leave later tests
    // without them. A variable that was not set before stays unset.
    if (home) ::setenv("HOME", home->c_str(), 1);
    if (cache) ::setenv("XDG_CACHE_HOME", cache->c_str(), 1);
    if (!c.folder) {
      // There is no real path to show, so the text names the variable itself.
      EXPECT_EQ(r.error, "更新下载：无法创建更新目录 $XDG_CACHE_HOME/quorvane/zul-updates")
          << c.name;
      expect_no_record(c.name);
    } else {
      EXPECT_TRUE(r.success) << c.name << ": " << r.error.value_or("");
      EXPECT_EQ(state_->update_state->get().downloaded_installer_path, *c.folder / "0.5.0-pkg.run")
          << c.name;
    }
  }
}

TEST_F(Download, TimeLimitWhileReading) {
  // The head arrives at once; the rest only after the limit.
  options_.total_timeout = std::chrono::milliseconds(1500);
  // The head is already in when the limit strikes, so the error speaks of reading the content and
  // not of making the request.
  EXPECT_EQ(download(url("slow", "pkg.run")).error, "更新下载：读取下载内容失败");
  expect_no_record("slow");
  EXPECT_TRUE(folder_empty());
}

TEST_F(Download, StalePackagesGoAtStartAndNothingElse) {
  // What a refused installation or an earlier run left: files and a link go, the link's target
  // and a folder stay.
  const fs::path& folder = *options_.folder;
  fs::create_directories(folder / "sub");
  write_file(folder / "0.5.0-pkg.run", kScript);
  write_file(folder / "0.4.9-old.run", kScript);
  // Lies outside the folder, so it would be harmed only by following the link.
  const fs::path target = cache_.path / "victim";
  write_file(target, "precious");
  fs::create_symlink(target, folder / "0.5.1-link.run");
  // Two files and the link; the folder sub is neither removed nor counted.
  EXPECT_EQ(remove_stale_packages(folder), 3u);
  EXPECT_TRUE(fs::exists(folder / "sub"));
  EXPECT_FALSE(fs::exists(folder / "0.5.0-pkg.run"));
  // Asks about the link itself, as exists() would follow it and also report false for a link left
  // dangling.
  EXPECT_FALSE(fs::is_symlink(folder / "0.5.1-link.run"));
  EXPECT_EQ(read_file(target), "precious");
  // A link in the folder's place is not followed.
  const fs::path elsewhere = cache_.path / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep.run", kScript);
  // The real folder has to make room before a link can take its name.
  fs::remove_all(folder);
  fs::create_symlink(elsewhere, folder);
  EXPECT_EQ(remove_stale_packages(folder), 0u);
  EXPECT_TRUE(fs::exists(elsewhere / "keep.run"));
  fs::remove(folder);
}

TEST_F(Download, LinksAndForeignFoldersAreRefused) {
  // A link planted at the package's name: refused, its target untouched.
  fs::create_directories(*options_.folder);
  const fs::path target = cache_.path / "victim";
  write_file(target, "precious");
  // The link bears the very name the download will choose for version 0.5.0 and pkg.run.
  fs::create_symlink(target, *options_.folder / "0.5.0-pkg.run");
  auto r = download(url("plain", "pkg.run"));
  EXPECT_EQ(r.error,
            "更新下载：无法创建安装包文件 " + (*options_.folder / "0.5.0-pkg.run").string());
  EXPECT_EQ(read_file(target), "precious");
  expect_no_record("planted link");

  // The folder itself a link.
  fs::remove_all(*options_.folder);
  fs::create_directories(cache_.path / "elsewhere");
  fs::create_directory_symlink(cache_.path / "elsewhere", *options_.folder);
  EXPECT_EQ(download(url("plain", "pkg.run")).error,
            "更新下载：无法创建更新目录 " + options_.folder->string());
  // Still empty, so nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(cache_.path / "elsewhere"));
  expect_no_record("folder link");

  // The folder another user's.
  fs::remove(*options_.folder);
  fs::create_directories(*options_.folder);
  // The skip comes after the two link cases, so those are checked for ordinary users as well.
  if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  ASSERT_EQ(chown(options_.folder->c_str(), 65534, 65534), 0);
  // Permission bits do not stop root from writing there, so the refusal has to come from looking
  // at the owner.
  EXPECT_EQ(download(url("plain", "pkg.run")).error,
            "更新下载：无法创建更新目录 " + options_.folder->string());
  expect_no_record("foreign folder");
}

TEST_F(Download, OfferChangedMidDownloadAndASecondCall) {
  const std::string u = url("slow", "pkg.run");
  // Sets the state directly, since the download() helper would overwrite it when the second call
  // is made.
  state_->update_state->set(UpdateState{offer(u), {}, {}, false, {}});
  CommandResult first;
  // The thread writes first, so it may be read only after the join.
  std::thread t([&] { first = run_download(app_, *state_, options_); });
  // The first event shows that the download is under way. The wait ends after 200 steps of 10 ms,
  // about 2 s, which is still within the host's 3 s pause.
  for (int i = 0; i < 200 && app_->event_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(run_download(app_, *state_, options_).error, "更新已在下载中");
  // A check finds another offer meanwhile.
  state_->update_state->with([&](UpdateState& s) {
    // The package being received is intact and well signed, but the offer is now 0.5.1, so the
    // finished 0.5.0 file has to be dropped and not recorded.
    apply_check_outcome(s, UpdateInfo{"0.4.7-beta", "0.5.1", u});
  });
  t.join();
  EXPECT_EQ(first.error, "更新信息已变化，请重新下载最新版本");
  EXPECT_FALSE(fs::exists(*options_.folder / "0.5.0-pkg.run"));
  expect_no_record("changed offer");
}

TEST_F(Download, NoTrustedKeyNoDownload) {
  const fs::path loose = cache_.path / "loose.pem";
  fs::copy_file(dir_->path / "publisher.pem", loose);
  // Works on a copy, because the whole suite shares publisher.pem. Group write permission is the
  // one thing that sets the copy apart.
  fs::permissions(loose, fs::perms::group_write, fs::perm_options::add);
  ::setenv("ZUL_UPDATE_PUBLISHER_KEY_FILE", loose.c_str(), 1);
  auto r = download(url("plain", "pkg.run"));
  ::setenv("ZUL_UPDATE_PUBLISHER_KEY_FILE", (dir_->path / "publisher.pem").c_str(), 1);
  EXPECT_EQ(r.error, "更新下载：无法读取更新发布者公钥 " + loose.string());
  expect_no_record("loose key");
  // The same package passes with the owner-only key file, so the permission alone caused the
  // refusal.
  EXPECT_EQ(download(url("plain", "pkg.run")).success, true);
}

TEST_F(Download, HostsOutsideTheTrustedRootsAreRefused) {
  ::unsetenv("ZUL_CA_FILE");  // the system's roots do not hold this run's CA
  // The variable is restored right after this call, before the checks, so the following tests can
  // reach the host again.
  auto r = download(url("plain", "pkg.run"));
  ::setenv("ZUL_CA_FILE", (dir_->path / "ca/ca.pem").c_str(), 1);
  // A certificate that cannot be verified ends the request before any reply, hence the same text
  // as for an address that cannot be used.
  EXPECT_EQ(r.error, "更新下载：无法发起下载安装包请求");
  expect_no_record("untrusted host");
  EXPECT_FALSE(fs::exists(*options_.folder / "0.5.0-pkg.run"));
}

TEST_F(Download, NothingAvailable) {
  // Calls run_download directly, because the download() helper would first put an offer into the
  // state.
  EXPECT_EQ(run_download(app_, *state_, options_).error, "没有可用的更新");
}

}  // namespace
}  // namespace zul
