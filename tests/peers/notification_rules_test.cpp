// The notification service's rules without a socket: the source rule, the body readers, the
// blank test and the two handlers.
#include <gtest/gtest.h>

#include "src/core/record_limiter.h"
#include "src/peers/http_server.h"
#include "tests/core/log_files.h"
#include "tests/peers/support.h"

namespace zul {
namespace {

using boost::asio::ip::make_address;

// Checks the judging and wording of peer notifications by direct calls, mostly as tables whose
// rows pair an input with its expected outcome. Addresses go straight to the source rule and raw
// bytes to the body readers. The handler tests pass a source address, a RecordingApp and a body,
// then compare the returned status, the notices the app was shown or the lines logged. A notice
// reaches the app apart from the handler's return, so those tests wait on the app before they
// compare.
TEST(SourceRule, DefaultRanges) {
  struct {
    const char* source;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"172.23.5.9", true},
      {"172.23.0.0", true},
      {"172.23.255.255", true},
      {"172.22.255.255", false},
      {"172.24.0.1", false},
      {"172.16.0.1", false},
      {"10.0.0.5", false},
      {"192.0.2.1", false},
      {"0.0.0.0", false},
      {"::ffff:127.0.0.1", true},  // IPv4-mapped
      {"::ffff:172.23.1.1", true},
      {"::127.0.0.1", true},  // IPv4-compatible
      {"::ffff:10.0.0.5", false},
      {"::1", false},  // judged as 0.0.0.1
      {"0:0:0:0:1:ffff:7f00:1", false},
      {"fe80::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    // make_address throws on malformed text, so a mistyped row fails the test instead of passing
    // as a refused source.
    EXPECT_EQ(is_allowed_source(make_address(c.source)), c.allowed) << c.source;
  }
}

TEST(SourceRule, InjectedRanges) {
  const std::vector<Ipv4Range> ranges = {{boost::asio::ip::make_address_v4("192.0.2.0"), 24},
                                         {boost::asio::ip::make_address_v4("203.0.113.7"), 32}};
  struct {
    const char* source;
    bool allowed;
  } cases[] = {
      {"192.0.2.200", true},  {"192.0.3.1", false}, {"203.0.113.7", true},
      {"203.0.113.8", false}, {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_source(make_address(c.source), ranges), c.allowed) << c.source;
  }
  // Zero leading bits match any IPv4 address. It is a case of its own because shifting a 32-bit
  // value by 32 places to build the mask is undefined in C++.
  const std::vector<Ipv4Range> everything = {{boost::asio::ip::make_address_v4("0.0.0.0"), 0}};
  EXPECT_TRUE(is_allowed_source(make_address("198.51.100.1"), everything));
}

// Validity and name are separate results: a missing or null name leaves the body valid with no
// name, while a name of the wrong type makes the whole body invalid. The array form goes by
// position and needs exactly one element, so [] and two names both fail.
TEST(BodyReader, Tap) {
  struct {
    std::string body;
    bool valid;
    // Compared only for valid bodies; in the refused rows it merely fills the column.
    std::optional<std::string> name;
  } cases[] = {
      {R"({"device_name":"Alpha"})", true, "Alpha"},
      {R"({})", true, std::nullopt},
      {R"({"device_name":null})", true, std::nullopt},
      {R"({"other":[1,2],"device_name":"Alpha"})", true, "Alpha"},
      {R"({"other":1,"other":2})", true, std::nullopt},  // repeated unknown keys are ignored
      {R"({"x":{"device_name":1,"device_name":2}})", true, std::nullopt},
      {"{\"device_name\":\"Alpha\"} \r\n\t", true, "Alpha"},
      {R"(["Alpha"])", true, "Alpha"},
      {R"([null])", true, std::nullopt},
      {R"({"device_name":"Alpha","device_name":"Beta"})", false, std::nullopt},
      {R"({"device_name":1})", false, std::nullopt},
      {R"({"device_name":["Alpha"]})", false, std::nullopt},
      {R"([])", false, std::nullopt},
      {R"(["Alpha","Beta"])", false, std::nullopt},
      {R"([1])", false, std::nullopt},
      {R"("Alpha")", false, std::nullopt},
      {R"({"device_name":"Alpha"} x)", false, std::nullopt},
      {"{\"device_name\":\"\xff\"}", false, std::nullopt},
      {"not json", false, std::nullopt},
      {"", false, std::nullopt},
      // Nesting is bounded, also under keys the reader ignores.
      {R"({"other":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false,
       std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), false, std::nullopt},
      {R"({"other":)" + std::string(30, '[') + std::string(30, ']') + R"(,"device_name":"A"})",
       true, "A"},
  };
  for (const auto& c : cases) {
    auto r = read_tap_body(c.body);
    // Stops the test on a wrong verdict. The text is cut to 60 characters because the nesting rows
    // are over 200,000 characters long.
    ASSERT_EQ(r.has_value(), c.valid) << c.body.substr(0, 60);
    if (r) {
      EXPECT_EQ(r->device_name, c.name) << c.body.substr(0, 60);
    }
  }
}

// The message is required but the name is not at this stage: a body with only a message is read
// here and turned down later by the handler, which answers 400 for it.
TEST(BodyReader, PrivateMessage) {
  struct {
    std::string body;
    bool valid;
  } cases[] = {
      {R"({"device_name":"Alpha","message":"hi"})", true},
      {R"(["Alpha","hi"])", true},
      {R"({"message":"hi"})", true},
      {R"(["Alpha"])", false},
      {R"(["Alpha","hi","x"])", false},
      {R"({"device_name":"Alpha","message":5})", false},
      {R"({"device_name":"Alpha","message":"a","message":"b"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_private_message_body(c.body).has_value(), c.valid) << c.body;
  // The array form takes the name first and the message second, and the reader hands over
  // surrounding blanks untrimmed.
  auto r = read_private_message_body(R"(["Alpha"," hi "])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->device_name, "Alpha");
  EXPECT_EQ(r->message, " hi ");
}

// Blankness goes by characters, not bytes: the no-break space arrives as the two UTF-8 bytes c2
// a0, which a byte-wise test for ASCII space would miss. One non-blank character makes the text
// not blank, as in " Alpha ".
TEST(BodyReader, Blank) {
  struct {
    const char* text;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xc2\xa0", true},       // no-break space
      {"\xe3\x80\x80", true},   // ideographic space
      {"\xe2\x80\xa8", true},   // line separator
      {"\xe2\x80\x8b", false},  // zero-width space is no white space
      {"a", false},
      {" Alpha ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

using Shown = std::vector<std::pair<std::string, std::string>>;

// shown holds the expected title and text pairs. When it is empty nothing may reach the app, which
// goes with a 400 but also with a 200 for a nudge that has no usable name.
struct HandlerCase {
  const char* what;
  bool tap;
  std::string body;
  unsigned status;
  Shown shown;
};

// A nudge without a usable name is accepted silently, while a message lacking a name or text is an
// error. Blanks count only for that decision and the text is shown as sent: " Alpha " followed by
// " 拍了拍你" gives two spaces in a row.
TEST(Handlers, StatusAndNotification) {
  const HandlerCase cases[] = {
      {"nudge", true, R"({"device_name":"Alpha"})", 200, {{"拍一拍通知", "Alpha 拍了拍你"}}},
      {"nudge keeps blanks",
       true,
       R"({"device_name":" Alpha "})",
       200,
       {{"拍一拍通知", " Alpha  拍了拍你"}}},
      {"nudge without name", true, R"({})", 200, {}},
      {"nudge with null name", true, R"({"device_name":null})", 200, {}},
      {"nudge with blank name", true, "{\"device_name\":\" \xe3\x80\x80\"}", 200, {}},
      {"nudge with number name", true, R"({"device_name":7})", 400, {}},
      {"nudge not json", true, "hello", 400, {}},
      {"message",
       false,
       R"({"device_name":"Alpha","message":"hi"})",
       200,
       {{"私信来自 Alpha", "hi"}}},
      {"message keeps blanks",
       false,
       R"({"device_name":"Alpha","message":" hi "})",
       200,
       {{"私信来自 Alpha", " hi "}}},
      {"message missing", false, R"({"device_name":"Alpha"})", 400, {}},
      {"message null", false, R"({"device_name":"Alpha","message":null})", 400, {}},
      {"message empty", false, R"({"device_name":"Alpha","message":""})", 400, {}},
      {"message blank", false, R"({"device_name":"Alpha","message":" \t"})", 400, {}},
      {"message without name", false, R"({"message":"hi"})", 400, {}},
      {"message with blank name", false, R"({"device_name":"  ","message":"hi"})", 400, {}},
      {"message as one element", false, R"(["Alpha"])", 400, {}},
  };
  // With no member list passed and a source that is not loopback, the claimed name stands alone,
  // without a note on where it came from.
  const auto source = make_address("172.23.5.9");
  for (const auto& c : cases) {
    // A new app for each row keeps a late notice of one row out of the next row's comparison.
    auto app = std::make_shared<test::RecordingApp>();
    unsigned status =
        c.tap ? handle_tap(source, app, c.body) : handle_private_message(source, app, c.body);
    EXPECT_EQ(status, c.status) << c.what;
    // The first wait gives the expected notices time to arrive. The second asks for one more than
    // expected, so a surplus notice within 30 ms shows up in the list and fails the comparison.
    app->wait_for(c.shown.size());
    EXPECT_EQ(app->wait_for(c.shown.size() + 1, std::chrono::milliseconds(30)), c.shown) << c.what;
  }
}

TEST(Handlers, LogLines) {
  test::LogCapture log("zul_client_lib::http_server");
  auto app = std::make_shared<test::RecordingApp>();
  const auto source = make_address("127.0.0.1");
  handle_tap(source, app, R"({"device_name":"Alpha"})");
  handle_private_message(source, app, R"({"device_name":"Beta","message":"hi"})");
  handle_tap(source, app, R"({"device_name":7})");
  // The log puts the claimed name next to the address, without the note that notices carry for a
  // loopback sender.
  EXPECT_TRUE(log.contains("收到来自 Alpha (127.0.0.1) 的拍一拍通知"));
  EXPECT_TRUE(log.contains("收到来自 Beta (127.0.0.1) 的私信通知"));
  // The match ends at the colon, so the wording of the parse error after it is left open.
  EXPECT_TRUE(log.contains("本地通知服务收到无法解析的 JSON（/tap）："));
}

// A burst of nudges from one peer writes a bounded number of records; another peer's still go in.
TEST(Handlers, RecordsAPeerCausesAreBoundedPerSource) {
  test::LogCapture log("zul_client_lib::http_server");
  auto app = std::make_shared<test::RecordingApp>();
  const auto noisy = make_address("172.23.9.9");
  for (int i = 0; i < 500; ++i) {
    handle_tap(noisy, app, R"({"device_name":"Noisy"})");
    // Accepted and unreadable nudges log different lines, yet the limit of 20 below covers both
    // kinds together, out of 1000 calls.
    handle_tap(noisy, app, R"({"device_name":7})");
  }
  // Sent after the burst, so its record shows that the noisy source has not used up a quota common
  // to all.
  handle_tap(make_address("172.23.9.10"), app, R"({"device_name":"Quiet"})");
  std::size_t noisy_lines = 0;
  for (const auto& l : log.lines()) noisy_lines += l.find("172.23.9.9") != std::string::npos;
  // Without a lower bound, a limiter that drops everything would pass.
  EXPECT_GT(noisy_lines, 0u);
  EXPECT_LE(noisy_lines, 20u);
  EXPECT_TRUE(log.contains("收到来自 Quiet (172.23.9.10) 的拍一拍通知"));
}

// Every address of 127.0.0.0/8 is one source: nudges spread over 60 of them, with long names, are
// bounded as one peer's are, a note says so, and the start-up record stays in the kept files.
TEST(Handlers, LoopbackAddressesShareOneSourceAndLongNamesAreCut) {
  testing::LogFiles files;
  ASSERT_TRUE(files.ok());
  auto app = std::make_shared<test::RecordingApp>();
  const std::string body = R"({"device_name":")" + std::string(5000, 'L') + R"("})";
  for (int i = 0; i < 1500; ++i) {
    handle_tap(make_address("127.0.0." + std::to_string(2 + i % 60)), app, body);
  }
  EXPECT_TRUE(files.start_kept());
  const auto taps = files.lines_with("收到来自 LLLL");
  EXPECT_GT(taps.count, 0u);
  // The bound is read from the limiter's own defaults, so it follows a change to them.
  EXPECT_LE(taps.count, log::RecordLimiter::Shares{}.per_source);
  EXPECT_LE(taps.longest, 600u);
  EXPECT_EQ(files.lines_with("过于频繁（来自 本机）").count, 1u);
}

}  // namespace
}  // namespace zul

namespace zul {
namespace {

// A device list of one member; any other address is no member.
MemberLookup carol_at_3() {
  return [](const std::string& address) -> std::optional<std::string> {
    if (address == "172.23.0.3") return std::string("carol");
    return std::nullopt;
  };
}

TEST(SenderLabel, NamedAsTheDeviceListNamesTheAddress) {
  struct Case {
    const char* source;
    const char* claimed;
    bool with_list;
    const char* label;
  };
  const Case cases[] = {
      {"172.23.0.3", "carol", true, "carol"},
      {"172.23.0.3", "dave", true, "carol（自称 dave）"},
      {"::ffff:172.23.0.3", "dave", true, "carol（自称 dave）"},
      {"172.23.0.9", "carol", true, "carol（来自本机，非网络成员）"},
      {"127.0.0.1", "carol", true, "carol（来自本机，非网络成员）"},
      {"127.0.0.1", "carol", false, "carol（来自本机，非网络成员）"},
      {"172.23.0.9", "carol", false, "carol"},
  };
  for (const auto& c : cases) {
    // An empty MemberLookup means there is no list at all, which differs from a lookup that finds
    // no member.
    auto members = c.with_list ? carol_at_3() : MemberLookup{};
    EXPECT_EQ(sender_label(boost::asio::ip::make_address(c.source), c.claimed, members), c.label)
        << c.source << " " << c.claimed;
  }
}

// The limit counts bytes, and the result may be shorter: "a中" is 1 + 3 bytes, so a limit of 2
// keeps just "a". Text exactly at the limit is not cut.
TEST(CutNoticeText, AtTheLimitOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
    bool cut;
  };
  const Case cases[] = {
      {"abc", 3, "abc", false},   {"abcd", 3, "abc", true}, {"", 0, "", false},
      {"中文", 4, "中", true},  // 3 + 3 bytes: the second would be split
      {"中文", 6, "中文", false}, {"a中", 2, "a", true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the function must write the flag in both
    // cases to pass.
    bool cut = !c.cut;
    EXPECT_EQ(cut_notice_text(c.text, c.limit, cut), c.kept) << c.text;
    EXPECT_EQ(cut, c.cut) << c.text;
  }
}

TEST(Handlers, NoticesNameTheSenderAndKeepAtMostTheLimit) {
  auto app = std::make_shared<test::RecordingApp>();
  const auto member = boost::asio::ip::make_address("172.23.0.3");
  const std::string big(3 * kNoticeTextLimit, 'x');
  EXPECT_EQ(handle_private_message(
                member, app, R"({"device_name":"dave","message":")" + big + R"("})", carol_at_3()),
            200u);
  EXPECT_EQ(handle_tap(boost::asio::ip::make_address("127.0.0.1"), app,
                       R"({"device_name":"carol"})", carol_at_3()),
            200u);
  // Both notices must have arrived before peer_notices() is read and indexed.
  auto shown = app->wait_for(2);
  ASSERT_EQ(shown.size(), 2u);
  auto notices = app->peer_notices();
  ASSERT_EQ(notices.size(), 2u);
  // The two arrive on their own tasks, in either order.
  if (notices[0].kind != "message") std::swap(notices[0], notices[1]);
  EXPECT_EQ(notices[0].title, "私信来自 carol（自称 dave）");
  EXPECT_EQ(notices[0].source, "172.23.0.3");
  EXPECT_TRUE(notices[0].cut);
  // The mark comes on top of the limit, so the body is kNoticeTextLimit bytes plus the three of
  // "…" in UTF-8.
  EXPECT_EQ(notices[0].body, std::string(kNoticeTextLimit, 'x') + "…");
  EXPECT_EQ(notices[1].kind, "tap");
  EXPECT_EQ(notices[1].body, "carol（来自本机，非网络成员） 拍了拍你");
  EXPECT_FALSE(notices[1].cut);
}

}  // namespace
}  // namespace zul
