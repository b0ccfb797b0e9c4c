// The setup hook's order, the TUN check and the silent start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "config/app_config.h"
#include "src/app/setup.h"

namespace zul {
namespace {

// An application handle that records what the hook asks of the shell.
class RecordingApp final : public AppHandle {
 public:
  // Only hide leaves a log entry; show, unminimize and set_focus succeed without a trace, so a
  // test comparing the log cannot notice them.
  struct Window final : MainWindow {
    explicit Window(RecordingApp& a) : app(a) {}
    Status show() override { return {}; }
    Status hide() override {
      app.record("hide");
      return {};
    }
    Status unminimize() override { return {}; }
    Status set_focus() override { return {}; }
    // Not owned: the application handle has to outlive every window it hands out.
    RecordingApp& app;
  };
  Status emit(std::string_view event, const Json&) override {
    record("emit " + std::string(event));
    return {};
  }
  Status show_notification(const std::string& title, const std::string&) override {
    record("notify " + title);
    return {};
  }
  // Each call makes a new window, but all of them write to this handle's one log.
  std::shared_ptr<MainWindow> main_window() override { return std::make_shared<Window>(*this); }
  void exit(int) override {}

  // Takes the lock itself, so it may be called from whichever thread the hook uses, but not by
  // code already holding the mutex.
  void record(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
    cv.notify_all();
  }
  // Searches the whole log, so an entry recorded before the call counts too. Returns false if the
  // entry is still absent when the limit runs out.
  bool wait_for(const std::string& what, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit,
                       [&] { return std::find(log.begin(), log.end(), what) != log.end(); });
  }
  // Returns a copy made under the lock, which stays valid while other threads go on recording.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return log;
  }

  std::mutex mutex;  // guards log
  std::condition_variable cv;
  std::vector<std::string> log;
};

// Callers may pass {} for a callback they don't care about, which leaves that std::function empty.
ShellHooks hooks(std::function<void(const AppState&)> manage,
                 std::function<Status(const AppState&)> tray, std::filesystem::path tun) {
  ShellHooks h;
  h.manage = std::move(manage);
  h.build_tray = std::move(tray);
  h.tun_device = std::move(tun);
  return h;
}

// Gives each test its own configuration root, named by process id and test name, and points
// XDG_CONFIG_HOME at it. This has to happen before setup_app runs, so that it finds the settings
// written here.
class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zul-setup-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run with the same process id may have left this folder behind.
    std::filesystem::remove_all(root_);
    data_ = root_ / std::string(config::kIdentifier);
    std::filesystem::create_directories(data_);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // setup_app is called.
  void settings(const std::string& json) { std::ofstream(data_ / "settings.json") << json; }

  std::filesystem::path root_, data_;
};

TEST_F(SetupHook, ManagesStateThenBuildsTheTray) {
  settings(R"({"httpServerEnabled": false})");
  auto app = std::make_shared<RecordingApp>();
  std::vector<std::string> order;
  auto state = setup_app(app, hooks([&](const AppState&) { order.push_back("manage"); },
                                    [&](const AppState&) -> Status {
                                      order.push_back("tray");
                                      return {};
                                    },
                                    "/dev/null"));
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(order, (std::vector<std::string>{"manage", "tray"}));
  // The hook publishes the given device path through the environment.
  EXPECT_STREQ(std::getenv("ZUL_WINTUN_DLL"), "/dev/null");
  EXPECT_TRUE(app->snapshot().empty());  // no silent start: the window is left alone
}

TEST_F(SetupHook, FailuresThatEndStartUp) {
  auto app = std::make_shared<RecordingApp>();
  // No settings file exists yet; the missing device path is what differs from a start that works.
  EXPECT_FALSE(setup_app(app, hooks({}, {}, root_ / "no-such-tun")));

  bool tray_built = false;
  settings(R"({"httpServerEnabled": false})");
  auto r = setup_app(app, hooks(
                              {},
                              [&](const AppState&) -> Status {
                                tray_built = true;
                                return fail("no tray");
                              },
                              "/dev/null"));
  // Shows that start-up got as far as the tray, so the failure below is the tray's own and not an
  // earlier one.
  EXPECT_TRUE(tray_built);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no tray");

  // The file has to go first, because a folder cannot be created over it.
  std::filesystem::remove(data_ / "settings.json");
  std::filesystem::create_directories(data_ / "settings.json");  // unreadable: a folder
  EXPECT_FALSE(setup_app(app, hooks({}, {}, "/dev/null")));
}

TEST_F(SetupHook, SilentStartHidesWithoutNotificationAndAsksForAutoConnect) {
  settings(R"({"httpServerEnabled": false, "silentStartEnabled": true})");
  auto app = std::make_shared<RecordingApp>();
  // Taken before setup_app, so the measured time covers the hook as well as the delay before the
  // event.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(setup_app(app, hooks({}, {}, "/dev/null")));
  ASSERT_TRUE(app->wait_for("emit check-auto-connect-on-silent-start", std::chrono::seconds(5)));
  // The event must come no sooner than 1.9 seconds after the start, and the wait above allows up
  // to 5.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  // Exact equality checks the order, hide before emit, and also that no "notify" entry was
  // recorded up to this point.
  EXPECT_EQ(app->snapshot(),
            (std::vector<std::string>{"hide", "emit check-auto-connect-on-silent-start"}));
}

}  // namespace
}  // namespace zul
