// The installer launch with a recording spawner: every refusal (nothing starts), and that what
// starts is the verified copy even when the file on disk changes after the check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "src/app/assembly.h"
#include "src/core/app_state.h"
#include "src/core/runtime_state.h"
#include "src/update/launch.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"
#include "tests/update/fixture.h"

namespace zul {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The versions around the one this build reports, so that the cases hold for any ZUL_VERSION.
struct Around {
  // The order counts: around_the_build() fills the struct by position, with the running version
  // first.
  std::string running, newer, other_newer, older;
};
// Derives the neighbours from the numeric part alone, as sscanf stops at the label. A 0.4.7-beta
// build gives newer 1.0.0, other_newer 1.0.1 and older 0.4.6.
Around around_the_build() {
  Around a{kClientVersion, "", "", ""};
  unsigned major = 0, minor = 0, patch = 0;
  // The build only configures MAJOR.MINOR.PATCH[-label[.N]].
  (void)std::sscanf(kClientVersion, "%u.%u.%u", &major, &minor, &patch);
  // Raising the major number makes these newer whatever minor, patch or label the build has.
  a.newer = std::to_string(major + 1) + ".0.0";
  a.other_newer = std::to_string(major + 1) + ".0.1";
  // Lowers the last part that is above zero, since an unsigned zero would wrap: 0.4.7 gives 0.4.6,
  // and 0.5.0 gives 0.4.0. With minor and patch both zero it falls back to 0.0.0, which is still
  // older than, say, 2.0.0.
  if (patch > 0) {
    a.older = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch - 1);
  } else if (minor > 0) {
    a.older = std::to_string(major) + "." + std::to_string(minor - 1) + ".0";
  } else {
    a.older = "0.0.0";  // a 0.0.0 build has no older release: its downgrade cases fail
  }
  return a;
}
// Has to stay above kScript, which reads kV.newer: globals in one source file are initialised from
// top to bottom.
const Around kV = around_the_build();

// The second line names the same version as kOffer, so an untouched fixture passes the version
// check.
const std::string kScript = "#!/bin/sh\nQUORVANE_VERSION=" + kV.newer + "\necho verified\n";

// Records each start; can rewrite the package on disk first, as an attacker racing the launch.
class RecordingSpawner : public platform::InstallerSpawner {
 public:
  // The rewrite comes before the read, so the recorded bytes show what the descriptor holds once
  // the file on disk has changed.
  bool spawn(const platform::SealedPackage& package, const fs::path& working_dir) override {
    if (rewrite) write_file(*rewrite, "#!/bin/sh\necho swapped\n");
    std::string bytes(package.size, '\0');
    // pread starts at offset 0 whatever the descriptor's position is. A failed or short read
    // records a marker that cannot equal kScript, so the comparison in the test fails instead of
    // passing on partial data.
    if (pread(package.fd.get(), bytes.data(), bytes.size(), 0) !=
        static_cast<ssize_t>(bytes.size())) {
      bytes = "(unreadable)";
    }
    // Recorded even when succeed is false, so a refused spawn still counts as an attempt.
    started.push_back(bytes);
    dirs.push_back(working_dir);
    return succeed;
  }
  // Left empty, the package on disk stays as it is.
  std::optional<fs::path> rewrite;
  bool succeed = true;
  std::vector<std::string> started;
  std::vector<fs::path> dirs;
};

// Everything is public because the case table's lambdas reach the members through a plain Launch&,
// which protected access from the derived test class would not allow.
class Launch : public ::testing::Test {
 public:
  // Builds a state that launches: one offer both available and downloaded, no download running,
  // and a signature over the exact bytes on disk. RefusalsStartNothing calls it again for each
  // case, and replacing the whole UpdateState undoes what the last case changed.
  void SetUp() override {
    key_.write_public_pem(dir_.path / "publisher.pem");
    ::setenv("ZUL_UPDATE_PUBLISHER_KEY_FILE", (dir_.path / "publisher.pem").c_str(), 1);
    fs::create_directories(folder_);
    write_file(package_, kScript);
    state_.set(UpdateState{kOffer, kOffer, package_, false, key_.sign(kScript)});
  }
  void TearDown() override { ::unsetenv("ZUL_UPDATE_PUBLISHER_KEY_FILE"); }
  // Writes the script and signs it in one step, so the signature holds and the launch gets as far
  // as the version checks.
  void sign_package(const std::string& script) {
    write_file(package_, script);
    state_.with([&](UpdateState& s) { s.downloaded_installer_signature = key_.sign(script); });
  }
  // Changes both copies together, because a difference between them is refused as a mismatch
  // before the package is looked at. Both must be set, as SetUp leaves them.
  void offer_version(const std::string& version) {
    state_.with([&](UpdateState& s) {
      s.available_update->latest_version = version;
      s.downloaded_update->latest_version = version;
    });
  }
  // Returns the error text, or an empty string when the launch succeeded, so a test can compare
  // one string for both results. Whether the refusal is final lands in refused_.
  std::string launch() {
    auto r = launch_installer(state_, spawner_, 1 << 20, &refused_);
    return r ? "" : r.error().message();
  }
  bool refused_ = false;

  const UpdateInfo kOffer{kV.running, kV.newer, "https://h/q.run"};
  testing::TempDir dir_;
  // dir_, folder_ and package_ must stay in this order, as each initialiser uses the member before
  // it.
  fs::path folder_ = dir_.path / "zul-updates";
  fs::path package_ = folder_ / (kV.newer + "-q.run");
  testing::SigningKey key_;
  Locked<UpdateState> state_;
  RecordingSpawner spawner_;
};

TEST_F(Launch, StartsTheVerifiedCopyInThePackagesFolder) {
  // Armed before the launch, but acted on only inside spawn(), so the swap falls between the check
  // and the start.
  spawner_.rewrite = package_;
  EXPECT_EQ(launch(), "");
  ASSERT_EQ(spawner_.started.size(), 1u);
  EXPECT_EQ(spawner_.started[0], kScript);
  EXPECT_EQ(spawner_.dirs[0], folder_);
  EXPECT_NE(read_file(package_), kScript);  // the rewrite happened, after the check
  // A successful start does not clear the downloaded path from the state.
  EXPECT_TRUE(state_.get().downloaded_installer_path);
}

// Each case starts from a package that would launch, breaks one thing and expects the exact
// message. Since the message tells which check answered, the table also pins the order of the
// checks.
TEST_F(Launch, RefusalsStartNothing) {
  struct Case {
    const char* name;
    std::function<void(Launch&)> arrange;
    std::string error;
  };
  const std::string p = package_.string();
  const Case cases[] = {
      {"downloading",
       [](Launch& t) { t.state_.with([](UpdateState& s) { s.download_in_progress = true; }); },
       "更新仍在下载中"},
      {"no path",
       [](Launch& t) {
         // Only the path goes. Without it there is no download at all, while a path without its
         // info or signature counts as an incomplete one.
         t.state_.with([](UpdateState& s) { s.downloaded_installer_path.reset(); });
       },
       "没有已下载的更新安装包"},
      {"no info",
       [](Launch& t) { t.state_.with([](UpdateState& s) { s.downloaded_update.reset(); }); },
       "已下载的更新状态不完整，请重新下载更新"},
      {"no signature",
       [](Launch& t) {
         t.state_.with([](UpdateState& s) { s.downloaded_installer_signature.reset(); });
       },
       "已下载的更新状态不完整，请重新下载更新"},
      {"nothing available",
       [](Launch& t) { t.state_.with([](UpdateState& s) { s.available_update.reset(); }); },
       "当前没有可安装的更新"},
      {"other update",
       [](Launch& t) {
         // Only the available side moves, say to 1.0.1, while the downloaded one stays at 1.0.0.
         t.state_.with([](UpdateState& s) { s.available_update->latest_version = kV.other_newer; });
       },
       "已下载的安装包与当前更新不匹配，请重新下载更新"},
      {"deleted", [](Launch& t) { fs::remove(t.package_); },
       "更新安装包不存在，请重新下载更新: " + p},
      {"a folder",
       [](Launch& t) {
         // A folder at the package's path gets the same answer as a missing file.
         fs::remove(t.package_);
         fs::create_directory(t.package_);
       },
       "更新安装包不存在，请重新下载更新: " + p},
      {"a link",
       [](Launch& t) {
         // The link leads to the intact, correctly signed package, so it is refused for being a
         // link and not for its content.
         fs::rename(t.package_, t.dir_.path / "real.run");
         fs::create_symlink(t.dir_.path / "real.run", t.package_);
       },
       "更新安装包不存在，请重新下载更新: " + p},
      {"tampered", [](Launch& t) { write_file(t.package_, "#!/bin/sh\necho tampered\n"); },
       "更新安装：安装包签名无效"},
      {"unsigned",
       [](Launch& t) {
         t.state_.with(
             [](UpdateState& s) { s.downloaded_installer_signature = std::string(64, '\0'); });
       },
       "更新安装：安装包签名无效"},
      {"other key",
       [](Launch& t) {
         // The bytes are untouched and the signature is a real one over them, but from a key other
         // than the configured publisher's.
         testing::SigningKey other;
         t.state_.with(
             [&](UpdateState& s) { s.downloaded_installer_signature = other.sign(kScript); });
       },
       "更新安装：安装包签名无效"},
      {"deb",
       [](Launch& t) {
         // A copy keeps the bytes and so the valid signature; only the extension differs.
         const fs::path deb = t.folder_ / (kV.newer + "-q.deb");
         fs::copy_file(t.package_, deb);
         t.state_.with([&](UpdateState& s) { s.downloaded_installer_path = deb; });
       },
       "更新安装：不支持的安装包格式，请使用已签名的 .run 安装包：" +
           (folder_ / (kV.newer + "-q.deb")).string()},
      {"no extension",
       [](Launch& t) {
         // To std::filesystem a name that is just ".run" is a stem with a leading dot and has no
         // extension.
         const fs::path bare = t.folder_ / ".run";
         fs::copy_file(t.package_, bare);
         t.state_.with([&](UpdateState& s) { s.downloaded_installer_path = bare; });
       },
       "更新安装：不支持的安装包格式，请使用已签名的 .run 安装包：" + (folder_ / ".run").string()},
      {"spawn fails", [](Launch& t) { t.spawner_.succeed = false; },
       "更新安装：无法启动安装程序 " + p},
      // Signed by the publisher, but not what is offered: an old release replayed as new.
      {"signed older package",
       [](Launch& t) {
         // The offer stays at the newer version, so a validly signed package still fails by not
         // being what was offered.
         t.sign_package("#!/bin/sh\nQUORVANE_VERSION=" + kV.older + "\necho old\n");
       },
       "更新安装：安装包的版本 " + kV.older + " 不是提供的版本 " + kV.newer + "，已拒绝安装"},
      {"signed without a version line",
       [](Launch& t) { t.sign_package("#!/bin/sh\necho verified\n"); },
       "更新安装：安装包没有版本标记，已拒绝安装"},
      {"offer and package both older",
       [](Launch& t) {
         // The offer has to move as well, or the mismatch of the case above would answer first and
         // the downgrade check would not be reached.
         t.offer_version(kV.older);
         t.sign_package("#!/bin/sh\nQUORVANE_VERSION=" + kV.older + "\necho old\n");
       },
       "更新安装：安装包的版本 " + kV.older + " 不比当前版本 " + kV.running + " 新，已拒绝降级"},
      {"offer and package the running version",
       [](Launch& t) {
         // Equal is not newer, so the running version appears twice in the message.
         t.offer_version(kV.running);
         t.sign_package("#!/bin/sh\nQUORVANE_VERSION=" + kV.running + "\necho same\n");
       },
       "更新安装：安装包的版本 " + kV.running + " 不比当前版本 " + kV.running + " 新，已拒绝降级"},
  };
  for (const auto& c : cases) {
    SetUp();
    // A fresh spawner drops earlier records and a succeed left false by the "spawn fails" case.
    spawner_ = RecordingSpawner{};
    std::error_code ec;
    // The cases may leave a folder, a link or an extra copy behind, so the folder is rebuilt after
    // SetUp. remove_all deletes a link but not its target, which is why real.run is removed on its
    // own.
    fs::remove_all(folder_, ec);
    fs::remove(dir_.path / "real.run", ec);
    fs::create_directories(folder_);
    write_file(package_, kScript);
    const UpdateState before = state_.get();
    c.arrange(*this);
    // Taken after arrange, since many cases change the state themselves; the launch is then held
    // to leaving the path and the offer as it found them.
    const UpdateState arranged = state_.get();
    EXPECT_EQ(launch(), c.error) << c.name;
    // A signed package of the wrong version can never install (the install removes it); what
    // may go better on a retry is no refusal.
    const std::set<std::string> version_refusals = {
        "signed older package", "signed without a version line", "offer and package both older",
        "offer and package the running version"};
    EXPECT_EQ(refused_, version_refusals.contains(c.name)) << c.name;
    // "spawn fails" is exempt because it passes the checks and reaches the spawner, which records
    // the call before returning false.
    if (std::string(c.name) != "spawn fails") EXPECT_TRUE(spawner_.started.empty()) << c.name;
    const UpdateState after = state_.get();
    EXPECT_EQ(after.downloaded_installer_path, arranged.downloaded_installer_path) << c.name;
    EXPECT_EQ(after.available_update, arranged.available_update) << c.name;
    (void)before;
  }
}

// The version counts only when the head is exactly the /bin/sh line followed by a finished version
// line. A quote, trailing space, carriage return or slash voids the value instead of being
// trimmed, and 64 characters are accepted where 65 are not.
TEST(PackageHeader, VersionLineIsTheSecondLineAfterTheShellLine) {
  struct Case {
    std::string head;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"#!/bin/sh\nQUORVANE_VERSION=0.5.0\n", "0.5.0"},
      {"#!/bin/sh\nQUORVANE_VERSION=1.2.3-beta.4\nrest", "1.2.3-beta.4"},
      {"#!/bin/sh\nQUORVANE_VERSION=0.5.0", std::nullopt},  // cut before the line ends
      {"#!/bin/sh\nQUORVANE_VERSION=\n", std::nullopt},
      {"#!/bin/sh\nQUORVANE_VERSION='0.5.0'\n", std::nullopt},
      {"#!/bin/sh\nQUORVANE_VERSION=0.5.0 \n", std::nullopt},
      {"#!/bin/sh\nQUORVANE_VERSION=0.5.0\r\n", std::nullopt},
      {"#!/bin/sh\nQUORVANE_VERSION=0.5/../0\n", std::nullopt},
      {"#!/bin/sh\n# QUORVANE_VERSION=0.5.0\n", std::nullopt},
      {"#!/bin/bash\nQUORVANE_VERSION=0.5.0\n", std::nullopt},
      {"QUORVANE_VERSION=0.5.0\n", std::nullopt},
      {"#!/bin/sh\necho\nQUORVANE_VERSION=0.5.0\n", std::nullopt},
      {"#!/bin/sh\nQUORVANE_VERSION=" + std::string(64, '1') + "\n", std::string(64, '1')},
      {"#!/bin/sh\nQUORVANE_VERSION=" + std::string(65, '1') + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(package_version(c.head), c.version) << c.head;
}

// An empty result lets the package install; text is the reason for refusing.
TEST(PackageHeader, OnlyTheOfferedVersionNewerThanTheRunningOneInstalls) {
  const UpdateInfo offer{"0.4.7-beta", "0.5.0", "https://h/q.run"};
  EXPECT_EQ(refuse_package_version("0.5.0", offer, "0.4.7-beta"), std::nullopt);
  // The running version is taken from the last argument: the offer still says 0.4.7-beta, yet
  // 0.5.0 is refused here as not newer.
  EXPECT_TRUE(refuse_package_version("0.5.0", offer, "0.5.0"));
  EXPECT_TRUE(refuse_package_version("0.5.0", offer, "0.6.0"));
  // Newer than the running version, but not the one offered.
  EXPECT_TRUE(refuse_package_version("0.5.1", offer, "0.4.7-beta"));
  // The same version by the rule but another text is still another package.
  EXPECT_TRUE(
      refuse_package_version("0.5.0-beta.1", {"0.4.7-beta", "0.5.0-rc.1", "u"}, "0.4.7-beta"));
  EXPECT_TRUE(refuse_package_version(std::nullopt, offer, "0.4.7-beta"));
}

TEST_F(Launch, InstallRepliesAndExits) {
  auto settings = SettingsStore::load(dir_.path / "settings.json");
  ASSERT_TRUE(settings);
  AppState app_state = app_state_new(*settings);
  // Hands over the fixture's launchable state, so run_install works on the signed package from
  // SetUp.
  app_state.update_state->set(state_.get());
  auto app = std::make_shared<testing::FakeApp>();
  EXPECT_EQ(run_install(app, app_state, spawner_).to_json().dump(), R"({"success":true})");
  // The exit may come after the reply, so this polls for up to 5 seconds (500 times 10 ms). The
  // lock is released before each sleep, or the app could not record its exit code.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(app->mutex);
      if (!app->exit_codes.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(app->mutex);
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
  EXPECT_EQ(spawner_.started.size(), 1u);

  // The same state with a download running makes the second install fail, and the launch's own
  // message follows the install prefix.
  app_state.update_state->with([](UpdateState& s) { s.download_in_progress = true; });
  auto app2 = std::make_shared<testing::FakeApp>();
  EXPECT_EQ(run_install(app2, app_state, spawner_).error,
            "更新安装：启动安装程序失败：更新仍在下载中");
}

}  // namespace
}  // namespace zul
