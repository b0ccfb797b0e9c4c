#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/app/assembly.h"
#include "src/app/command_table.h"
#include "src/app/window.h"
#include "src/core/command_bodies.h"
#include "src/core/web_link.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

struct WindowFixture : ::testing::Test {
  WindowFixture() : state(app_state_new(*SettingsStore::load(dir.path / "settings.json"))) {}
  testing::TempDir dir;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  AppState state;
};

TEST_F(WindowFixture, CloseWindowDecisionTable) {
  struct Case {
    const char* close_behavior;  // nullptr: absent
    const char* tray_notification;
    bool hidden;
    bool notified;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, true, true},
      {R"("tray")", "true", true, true},
      {"1", R"("false")", true, true},
      {R"("tray")", "false", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.close_behavior ? c.close_behavior : "absent") + " / " +
                 (c.tray_notification ? c.tray_notification : "absent"));
    testing::TempDir d;
    auto s = app_state_new(*SettingsStore::load(d.path / "settings.json"));
    auto a = std::make_shared<testing::FakeApp>();
    if (c.close_behavior)
      ASSERT_TRUE(s.settings.set("closeBehavior", Json::parse(c.close_behavior)));
    if (c.tray_notification) {
      ASSERT_TRUE(s.settings.set("trayNotificationEnabled", Json::parse(c.tray_notification)));
    }
    auto r = close_window(a, s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
    EXPECT_EQ(a->window->ops(), (std::vector<std::string>{"hide"}));
    ASSERT_EQ(a->notifications.size(), c.notified ? 1u : 0u);
    if (c.notified) {
      EXPECT_EQ(a->notifications[0].first, "Quorvane");
      EXPECT_EQ(a->notifications[0].second, "窗口已最小化到托盘，可通过托盘图标恢复。");
    }
  }
}

TEST_F(WindowFixture, CloseWindowFailuresAndExitPaths) {
  app->window->fail_hide = true;
  EXPECT_EQ(close_window(app, state)->error, "窗口操作：最小化到托盘失败，请稍后重试。");
  EXPECT_TRUE(app->notifications.empty());
  app->window = nullptr;
  EXPECT_EQ(close_window(app, state)->error, "窗口操作：主窗口不存在，无法最小化到托盘。");

  // "exit": replies at once, then the exit routine ends the loop with code 0.
  ASSERT_TRUE(state.settings.set("closeBehavior", "exit"));
  EXPECT_TRUE(close_window(app, state)->success);
  // The exit runs on a worker thread; a loaded machine may take seconds to get to it.
  for (int i = 0; i < 2000 && app->exits().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app->exits(), std::vector<int>{0});
  // Once exiting, close_window does nothing more.
  EXPECT_TRUE(close_window(app, state)->success);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(app->exits().size(), 1u);
}

TEST_F(WindowFixture, ShowMainWindow) {
  EXPECT_FALSE(show_main_window(app));
  EXPECT_EQ(app->window->ops(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  app->window = nullptr;
  EXPECT_EQ(show_main_window(app), "主窗口不存在，无法打开主界面。");
}

// Puts a fake opener first on PATH: it records what it is given, refuses anything that contains
// "refuse" and stays running (a browser in the foreground) for anything with "foreground".
struct OpenerFixture : ::testing::Test {
  OpenerFixture() {
    log = dir.path / "opened.txt";
    auto script = dir.path / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << log.string()
                          << "'\ncase \"$1\" in *refuse*) exit 1;; *foreground*) exec sleep 30;; "
                             "esac\nexit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    old_path = std::getenv("PATH");
    setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  }
  ~OpenerFixture() override { setenv("PATH", old_path.c_str(), 1); }
  std::vector<std::string> opened() {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  testing::TempDir dir;
  std::filesystem::path log;
  std::string old_path;
};

TEST_F(OpenerFixture, OpenExternalTargets) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: success
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {R"("https://example.invalid/a?b=1")", nullptr, {"https://example.invalid/a?b=1"}},
      {R"(["http://a.invalid", 1, "https://b.invalid"])",
       nullptr,
       {"http://a.invalid", "https://b.invalid"}},
      {R"(["https://a.invalid", "https://refuse.invalid", "https://c.invalid"])",
       "外部链接：打开链接失败，请确认系统默认浏览器或关联程序可用",
       {"https://a.invalid", "https://refuse.invalid"}},
      {"null", "无效的外部链接", {}},
      {"[]", "无效的外部链接", {}},
      {"{}", "无效的外部链接", {}},
      {"5", "无效的外部链接", {}},
      {"[1, null]", "无效的外部链接", {}},
      {R"("file:///etc/passwd")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("--help")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("/usr/bin/xterm")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"x("javascript:alert(1)")x", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("https://")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"(["https://ok.invalid", "smb://host/share"])",
       "外部链接：只能打开 http 或 https 链接",
       {}},
      {R"("HTTPS://Upper.invalid/#x")", nullptr, {"HTTPS://Upper.invalid/#x"}},
      {R"("https://a.invalid?q=中文")", nullptr, {"https://a.invalid?q=中文"}},
      {R"("https:/one-slash.invalid")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("https://?q")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("https://a\\b.invalid/")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("https://a.invalid/ b")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("https://a.invalid/\tb")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("https://a.invalid/\u0000b")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"("https://a.invalid\nb")", "外部链接：只能打开 http 或 https 链接", {}},
      {R"(" https://a.invalid")", "外部链接：只能打开 http 或 https 链接", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::filesystem::remove(log);
    auto r = open_external(Json::parse(c.url));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->success, c.error == nullptr);
    if (c.error) EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(opened(), c.opened);
  }
}

// Links are held to a length before anything else looks at them: one at the bound opens, one
// byte more (and one of 100,000 bytes, which used to overflow the checking thread's stack) is
// refused with the text the page shows, and nothing is handed to the opener.
TEST_F(OpenerFixture, LongLinksAreRefusedBeforeTheyAreChecked) {
  auto link = [](std::size_t n) { return "https://a.invalid/" + std::string(n - 18, 'x'); };
  struct Case {
    std::size_t bytes;
    bool opens;
  };
  for (const Case& c : {Case{kMaxWebLinkBytes, true}, Case{kMaxWebLinkBytes + 1, false},
                        Case{100000, false}, Case{1000000, false}}) {
    SCOPED_TRACE(c.bytes);
    std::filesystem::remove(log);
    auto r = open_external(Json(link(c.bytes)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->success, c.opens);
    EXPECT_EQ(r->error, c.opens ? std::nullopt : std::optional<std::string>(kWebLinkTooLongText));
    EXPECT_EQ(opened().size(), c.opens ? 1u : 0u);
  }
  // Within a list, one long link refuses the whole call before any other opens.
  std::filesystem::remove(log);
  auto r = open_external(Json::array({"https://ok.invalid/", link(100000)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, std::optional<std::string>(kWebLinkTooLongText));
  EXPECT_TRUE(opened().empty());
}

// An opener that keeps the browser in the foreground neither blocks the delivering thread (the
// command is a task) nor keeps the command from answering: it counts as opened after its limit.
TEST_F(OpenerFixture, AForegroundOpenerDoesNotHoldTheCaller) {
  auto app = std::make_shared<testing::FakeApp>();
  Dispatcher dispatcher(app);
  dispatcher.manage(app_state_new(*SettingsStore::load(dir.path / "settings.json")));
  std::mutex m;
  std::condition_variable cv;
  std::optional<Reply> reply;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatcher.invoke(
      {"open_external", Json::parse(R"({"url":"https://foreground.invalid/"})"), [&](Reply r) {
         std::lock_guard lock(m);
         reply = std::move(r);
         cv.notify_all();
       }}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(8), [&] { return reply.has_value(); }));
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->value.dump(), R"({"success":true})");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://foreground.invalid/"});
}

}  // namespace
}  // namespace zul
