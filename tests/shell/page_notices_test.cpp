// What the browser page gets beyond the command table: the notices the desktop could not show,
// kept boundedly until a page dismisses them, and the web-address check before the page opens a
// tab itself.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "src/shell/page_notices.h"

namespace zul::shell {
namespace {

PeerNotice from(std::string source, std::string title, std::string body) {
  return PeerNotice{"message", std::move(source), std::move(title), std::move(body), false};
}

TEST(PageNotices, TheNewestAreKeptUntilDismissed) {
  PageNotices notices;
  Json first = notices.keep(PeerNotice{"tap", "172.23.0.2", "拍一拍通知", "Alpha 拍了拍你", false});
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["kind"], "tap");
  EXPECT_EQ(first["source"], "172.23.0.2");
  EXPECT_EQ(first["title"], "拍一拍通知");
  EXPECT_EQ(first["body"], "Alpha 拍了拍你");
  EXPECT_EQ(first["cut"], false);
  EXPECT_TRUE(first["at"].is_number_integer());
  for (int i = 2; i <= 25; ++i) {
    notices.keep(from("172.23.1." + std::to_string(i), "私信来自 Beta", "m" + std::to_string(i)));
  }
  Json list = notices.list();
  ASSERT_EQ(list.size(), kMaxPageNotices);
  // The five oldest went; the rest in the order they came.
  EXPECT_EQ(list.front()["id"], 6);
  EXPECT_EQ(list.back()["id"], 25);
  EXPECT_EQ(list.back()["body"], "m25");
  EXPECT_TRUE(notices.dismiss(10));
  EXPECT_FALSE(notices.dismiss(10));
  EXPECT_FALSE(notices.dismiss(1));  // dropped already
  EXPECT_EQ(notices.list().size(), kMaxPageNotices - 1);
  // Ids are never reused.
  EXPECT_EQ(notices.keep(from("172.23.0.9", "t", "b"))["id"], 26);
}

// One sender's burst replaces only its own notices: three at most per address, and when the
// whole store is full the sender holding the most gives way.
TEST(PageNotices, AFloodFromOnePeerPushesOutNoOtherMessage) {
  PageNotices notices;
  notices.keep(from("172.23.0.3", "私信来自 carol", "明天见"));
  for (int i = 0; i < 20; ++i) notices.keep(from("172.23.0.4", "拍一拍通知", "dave 拍了拍你"));
  Json list = notices.list();
  ASSERT_EQ(list.size(), 1 + kMaxPageNoticesPerSource);
  EXPECT_EQ(list.front()["body"], "明天见");
  EXPECT_EQ(list.back()["id"], 21);  // the newest of the burst are kept

  // Many senders at once: the store stays bounded, and no sender with one notice loses it
  // while another holds more.
  PageNotices full;
  for (int i = 0; i < 19; ++i) full.keep(from("172.23.2." + std::to_string(i), "私信", "m"));
  for (int i = 0; i < 3; ++i) full.keep(from("172.23.0.4", "拍一拍通知", "dave 拍了拍你"));
  Json kept = full.list();
  ASSERT_EQ(kept.size(), kMaxPageNotices);
  std::size_t dave = 0;
  for (const auto& n : kept) dave += n["source"] == "172.23.0.4";
  EXPECT_EQ(dave, 1u);
  EXPECT_EQ(kept.front()["source"], "172.23.2.0");
}

TEST(PageOperation, NoticesDismissalAndTheAddressCheck) {
  PageNotices notices;
  std::vector<std::pair<std::string, Json>> emitted;
  auto emit = [&](std::string_view e, const Json& p) { emitted.emplace_back(std::string(e), p); };
  notices.keep(from("172.23.0.2", "拍一拍通知", "Alpha 拍了拍你"));
  notices.keep(from("172.23.0.2", "私信来自 Alpha", "<b>hi</b>"));

  auto list = page_operation(kPageNoticesOp, Json::object(), notices, emit);
  ASSERT_TRUE(list && list->ok);
  ASSERT_EQ(list->value.size(), 2u);
  EXPECT_EQ(list->value[1]["body"], "<b>hi</b>");

  struct Case {
    Json args;
    bool ok;
    std::size_t left;
    std::size_t events;
  };
  const Case dismissals[] = {
      {Json{{"id", 1}}, true, 1, 1},   {Json{{"id", 1}}, true, 1, 1},  // again: quiet
      {Json{{"id", -1}}, false, 1, 1}, {Json{{"id", "2"}}, false, 1, 1},
      {Json::object(), false, 1, 1},   {Json{{"id", 2}}, true, 0, 2},
  };
  for (const auto& c : dismissals) {
    auto r = page_operation(kPageDismissNoticeOp, c.args, notices, emit);
    ASSERT_TRUE(r) << c.args.dump();
    EXPECT_EQ(r->ok, c.ok) << c.args.dump();
    EXPECT_EQ(notices.list().size(), c.left) << c.args.dump();
    EXPECT_EQ(emitted.size(), c.events) << c.args.dump();
  }
  EXPECT_EQ(emitted[0], (std::pair<std::string, Json>{"page-notice-dismissed", Json{{"id", 1}}}));

  struct Open {
    Json url;
    Json reply;
  };
  const Open opens[] = {
      {"https://example.com/a",
       Json{{"success", true}, {"urls", Json::array({"https://example.com/a"})}}},
      {Json::array({"http://172.23.0.2:8080/", 5, "https://b.example/"}),
       Json{{"success", true},
            {"urls", Json::array({"http://172.23.0.2:8080/", "https://b.example/"})}}},
      {"file:///etc/passwd",
       Json{{"success", false}, {"error", "外部链接：只能打开 http 或 https 链接"}}},
      {Json::array({"https://ok.example/", "javascript:alert(1)"}),
       Json{{"success", false}, {"error", "外部链接：只能打开 http 或 https 链接"}}},
      {nullptr, Json{{"success", false}, {"error", "无效的外部链接"}}},
  };
  for (const auto& o : opens) {
    auto r = page_operation(kPageOpenExternalOp, Json{{"url", o.url}}, notices, emit);
    ASSERT_TRUE(r && r->ok) << o.url.dump();
    EXPECT_EQ(r->value, o.reply) << o.url.dump();
  }
  EXPECT_FALSE(page_operation("page|other", Json::object(), notices, emit));
  EXPECT_FALSE(page_operation("window|close", Json::object(), notices, emit));
}

}  // namespace
}  // namespace zul::shell
