// Desktop notifications: one thread shows them, a flood is bounded, peers' texts are not markup.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "src/core/runtime.h"
#include "src/peers/http_server.h"
#include "src/shell/notifier.h"
#include "tests/core/log_files.h"
#include "tests/peers/support.h"

namespace zul::shell {
namespace {

using namespace std::chrono_literals;

TEST(NotificationQueue, OneThreadShowsThemInOrderAndAFloodIsBounded) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::string> shown;
  std::atomic<int> inside{0}, most_inside{0};
  std::atomic<bool> release{false};
  {
    NotificationQueue queue(
        [&](const std::string& title, const std::string&) -> Status {
          int now = ++inside;
          int seen = most_inside.load();
          while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
          }
          while (!release) std::this_thread::sleep_for(1ms);
          {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            shown.push_back(title);
          }
          --inside;
          return fail("no daemon");  // a failure is logged without the texts and goes on
        },
        8);
    // 32 posting threads, 16 each, while the first notification is still being shown.
    std::vector<std::thread> posters;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 32; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < 16; ++i) {
          if (queue.post("n" + std::to_string(t * 100 + i), "body")) ++accepted;
        }
      });
    }
    for (auto& p : posters) p.join();
    // At most the one being shown and the queue's eight got in.
    EXPECT_LE(accepted.load(), 9);
    EXPECT_EQ(queue.dropped(), 512u - static_cast<std::size_t>(accepted.load()));
    release = true;
    queue.wait_idle();
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(accepted.load()));
    // Once drained, new ones are taken again, in order.
    ASSERT_TRUE(queue.post("later-1", ""));
    ASSERT_TRUE(queue.post("later-2", ""));
    queue.wait_idle();
    EXPECT_EQ(std::vector<std::string>(shown.end() - 2, shown.end()),
              (std::vector<std::string>{"later-1", "later-2"}));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(most_inside.load(), 1);
}

// Burst after burst of dropped notifications (a peer's flood, shown as fast as it comes) writes a
// bounded number of notes; the start-up record stays.
TEST(NotificationQueue, DroppedBurstsAreNotedWithinAShare) {
  testing::LogFiles files;
  ASSERT_TRUE(files.ok());
  std::atomic<bool> release{false};
  {
    NotificationQueue queue(
        [&](const std::string&, const std::string&) -> Status {
          while (!release) std::this_thread::sleep_for(100us);
          return {};
        },
        1);
    std::size_t dropped = 0;
    for (int burst = 0; burst < 300; ++burst) {
      for (int i = 0; i < 4; ++i) dropped += queue.post("n", "body") ? 0 : 1;
      release = true;
      queue.wait_idle();
      release = false;
    }
    EXPECT_GE(dropped, 600u);
    release = true;
  }
  EXPECT_TRUE(files.start_kept());
  const auto notes = files.lines_with("通知过多");
  EXPECT_GT(notes.count, 0u);
  EXPECT_LE(notes.count, log::RecordLimiter::Shares{}.per_source);
}

TEST(NotificationQueue, OnlyWhatCouldNotBeShownIsHandedOver) {
  std::vector<std::pair<std::string, std::string>> handed;
  std::mutex mutex;
  auto hand = [&](const std::string& t, const std::string& b) {
    std::lock_guard lock(mutex);
    handed.emplace_back(t, b);
  };
  NotificationQueue queue([](const std::string& title, const std::string&) -> Status {
    if (title.starts_with("ok")) return {};
    return fail("Cannot autolaunch D-Bus without X11 $DISPLAY");
  });
  ASSERT_TRUE(queue.post("ok shown", "1", hand));
  ASSERT_TRUE(queue.post("拍一拍通知", "Alpha 拍了拍你", hand));
  ASSERT_TRUE(queue.post("no hand-over", "3"));  // only logged
  ASSERT_TRUE(queue.post("私信来自 Alpha", "<b>hi</b>", hand));
  queue.wait_idle();
  EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::string>>{
                        {"拍一拍通知", "Alpha 拍了拍你"}, {"私信来自 Alpha", "<b>hi</b>"}}));
}

TEST(NotificationText, MarkupIsShownLiterally) {
  EXPECT_EQ(plain_notification_text("<b>hi</b> & <a href=\"x\">y</a>"),
            "&lt;b&gt;hi&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;y&lt;/a&gt;");
  EXPECT_EQ(plain_notification_text("你好 'x'"), "你好 'x'");
}

// The application handle of the real shells: every notification goes to the desktop notifier.
class DesktopNotifyingApp final : public AppHandle {
 public:
  Status emit(std::string_view, const Json&) override { return {}; }
  Status show_notification(const std::string& title, const std::string& body) override {
    return show_desktop_notification(title, body);
  }
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  void exit(int) override {}
};

TEST(NotificationFlood, NudgesAndMessagesFromManyConnectionsLeaveTheClientAnswering) {
  NotificationServiceOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  auto service =
      NotificationService::start(Runtime::get().io(), std::make_shared<DesktopNotifyingApp>(), o);
  ASSERT_TRUE(service) << service.error().chain();
  const auto port = (*service)->port();
  const std::string tap = R"({"device_name":"Alpha <b>x</b>"})";
  const std::string message = R"({"device_name":"Beta","message":"hello & <i>bye</i>"})";
  auto one = [](const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // 32 connections, 16 requests each (512), nudges and private messages mixed.
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int c = 0; c < 32; ++c) {
    senders.emplace_back([&, c] {
      test::RawConnection conn(port);
      std::string burst;
      for (int i = 0; i < 16; ++i) {
        burst += (i + c) % 2 ? one("/tap", tap) : one("/private_message", message);
      }
      burst += test::http_request("POST", "/tap", tap);  // the last one closes
      if (!conn.send(burst)) return;
      std::string got = conn.read_all(10s);
      for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos;
           at = got.find("HTTP/1.1 200", at + 1)) {
        ++answered;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(answered.load(), 32 * 17);
  // Still running and answering.
  auto after = test::raw_exchange(port, test::http_request("POST", "/tap", tap));
  EXPECT_EQ(after.status, 200);
  (*service)->shutdown();
  EXPECT_EQ((*service)->done().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace zul::shell

namespace zul::shell {
namespace {

// Under a file capability the bus is looked for at $XDG_RUNTIME_DIR/bus alone: one line says so
// when it is not there, and nothing is said otherwise.
TEST(SecureSessionBus, OneLineWhenTheOnlyPlaceHasNoBus) {
  struct Case {
    bool secure;
    const char* runtime_dir;
    bool bus_there;
    const char* line_has;  // nullptr: no line
  };
  const Case cases[] = {
      {false, "/run/user/1000", false, nullptr},
      {false, nullptr, false, nullptr},
      {true, "/run/user/1000", true, nullptr},
      {true, "/run/user/1000", false, "/run/user/1000/bus 查找会话总线，该处没有会话总线"},
      {true, nullptr, false, "XDG_RUNTIME_DIR 未设置"},
      {true, "", false, "XDG_RUNTIME_DIR 未设置"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto line = secure_session_bus_gap(c.secure, c.runtime_dir, [&](const std::string& p) {
      asked.push_back(p);
      return c.bus_there;
    });
    if (!c.line_has) {
      EXPECT_FALSE(line) << *line;
      continue;
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(c.line_has), std::string::npos) << *line;
    EXPECT_NE(line->find("托盘与系统通知不可用"), std::string::npos) << *line;
    if (c.runtime_dir && *c.runtime_dir)
      EXPECT_EQ(asked, std::vector<std::string>{"/run/user/1000/bus"});
  }
}

}  // namespace
}  // namespace zul::shell
