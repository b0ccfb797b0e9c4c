// The configuration server's reply readers and handlers, the failure texts and the path encoding.
#include <gtest/gtest.h>

#include "src/config/replies.h"
#include "src/config/server.h"

namespace zul {
namespace {

// The generic value the request routine hands back: keys once (last wins), in byte order.
Json value(const std::string& text) {
  // nlohmann::json keeps an object's keys sorted, so a reader meets code, data, message whatever
  // order the text has. In {"message":7,"data":5,"code":1} the 5 under data is therefore met
  // before the 7. A malformed fixture throws here instead of reaching a reader.
  return Json(nlohmann::json::parse(text));
}

// The strict readers convert nothing: "10000" and 10000.0 are both refused as a code. A null field
// is a type error, an absent one a missing field, and unknown keys are ignored. Structs may also
// come as arrays in field order, where only a trailing optional may be left out: ["a","b"] is a
// full ServerSummary, [10000,"ok"] is too short for an envelope. Values are read before absences
// are judged, so {"data":{}} reports server_time although code is missing too.
TEST(Replies, StrictReadersAndTheirTexts) {
  struct Case {
    const char* reply;
    const char* reader;  // "list", "time" or "config"
    const char* error;   // nullptr: reads
  } cases[] = {
      {R"({"code":10000,"message":"ok","data":{"configs":[]}})", "list", nullptr},
      {R"({"code":10001,"message":"x","data":null})", "list",
       "invalid type: null, expected struct ConfigListData"},
      {R"({"code":10001,"message":"x"})", "list", "missing field `data`"},
      {R"({"code":"10000","message":"","data":{"server_time":1}})", "time",
       "invalid type: string \"10000\", expected i64"},
      {R"({"code":10000.0,"message":"","data":{"server_time":1}})", "time",
       "invalid type: floating point `10000.0`, expected i64"},
      {R"({"code":18446744073709551615,"message":"","data":{"server_time":1}})", "time",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"code":-5,"message":"","data":{"server_time":1}})", "time", nullptr},
      {R"({"Code":10000,"message":"","data":{"server_time":1}})", "time", "missing field `code`"},
      {R"({"data":{}})", "time", "missing field `server_time`"},
      {R"({"data":{"server_time":1}})", "time", "missing field `code`"},
      {R"({"code":1,"data":7})", "list",
       "invalid type: integer `7`, expected struct ConfigListData"},
      {R"({"message":7,"data":5,"code":1})", "list",
       "invalid type: integer `5`, expected struct ConfigListData"},
      {R"({"code":1,"message":"","data":{"server_time":1.5e12}})", "time",
       "invalid type: floating point `1500000000000.0`, expected i64"},
      {R"([10000,"ok",{"server_time":-5}])", "time", nullptr},
      {R"([10000,"ok"])", "time", "invalid length 2, expected struct ApiEnvelope with 3 elements"},
      {R"([10000,"ok",{"server_time":1},4])", "time",
       "invalid length 4, expected fewer elements in array"},
      {R"({"code":1,"message":"","data":{"configs":[["a","b"],["c","d",null],{"server_id":"e","server_name":"f","lastUpdated":"x"}]}})",
       "list", nullptr},
      {R"({"code":1,"message":"","data":{"configs":[[]]}})", "list",
       "invalid length 0, expected struct ServerSummary with 3 elements"},
      {R"({"code":1,"message":"","data":{"configs":[{"server_id":"a","server_name":"b","last_updated":5}]}})",
       "list", "invalid type: integer `5`, expected a string"},
      {R"({"code":1,"message":"","data":{"configs":[{"server_id":1,"server_name":"b"}]}})", "list",
       "invalid type: integer `1`, expected a string"},
      {R"({"code":1,"message":"","data":{"configs":{}}})", "list",
       "invalid type: map, expected a sequence"},
      {R"({"code":1,"message":"","data":{"encrypted_config":"ab"}})", "config",
       "missing field `auth_tag`"},
      {R"({"code":1,"message":"","data":["ab","cd"],"extra":[1,{"x":2}]})", "config", nullptr},
      {R"("text")", "config", "invalid type: string \"text\", expected struct ApiEnvelope"},
      // A repeated key reaches the reader once, with its last value.
      {R"({"code":"bad","code":1,"message":"","data":{"server_time":2}})", "time", nullptr},
  };
  for (const auto& c : cases) {
    Json v = value(c.reply);
    std::string reader = c.reader;
    // The three readers return different result types. Dropping the value and keeping only the
    // error gives the conditional below a single type.
    auto status_of = [](auto r) -> Status {
      if (!r) return fail(r.error());
      return {};
    };
    // Any name other than "list" or "time" falls through to the config reader, so a mistyped name
    // in a new row would quietly test the wrong one.
    Status s = reader == "list"   ? status_of(api_envelope_from_value<ConfigListData>(v))
               : reader == "time" ? status_of(api_envelope_from_value<ServerTimeData>(v))
                                  : status_of(api_envelope_from_value<EncryptedConfigData>(v));
    if (!c.error) {
      // The streamed part runs only when the expectation fails, so error() is not asked of a
      // successful status.
      EXPECT_TRUE(s) << c.reply << ": " << s.error().chain();
    } else {
      // This has to be an ASSERT because the next check reads error(), which exists only on
      // failure. It also leaves the whole test, so later rows do not run.
      ASSERT_FALSE(s) << c.reply;
      EXPECT_EQ(s.error().message(), c.error) << c.reply;
    }
  }
  // The table checks only that a reply reads. This one is read again to look at a value, with the
  // array and object forms of an entry mixed in one list.
  auto list = api_envelope_from_value<ConfigListData>(value(
      R"({"code":1,"message":"","data":{"configs":[["a","b"],{"server_id":"e","server_name":"f","lastUpdated":"x"}]}})"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->data.configs[1].last_updated, std::nullopt);  // "lastUpdated" is unknown here
}

// Each handler runs a strict reader first and judges the code afterwards. Code 10000 hands out the
// inner data, any other code turns the server's message into the error, and an unreadable envelope
// gives a fixed text with the reader's own error beneath it.
TEST(Replies, EnvelopeHandlersJudgeTheCode) {
  auto ok =
      parse_server_time_envelope(value(R"({"code":10000,"message":"","data":{"server_time":42}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  // The data here is well formed, so the refusal rests on the code 10002 alone.
  auto refused = parse_server_time_envelope(
      value(R"({"code":10002,"message":"设备未绑定","data":{"server_time":1}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "配置下发：配置服务器返回错误：设备未绑定");
  // The success code does not help: null data already fails the reader, before the code is judged.
  auto unread =
      parse_encrypted_config_envelope(value(R"({"code":10000,"message":"","data":null})"));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "配置下发：无法解析配置服务器响应");
  EXPECT_EQ(unread.error().messages().at(1),
            "invalid type: null, expected struct EncryptedConfigData");
  // A null last_updated reads as nullopt, whereas the number 5 in the same field is a type error
  // in the strict table.
  auto nodes = parse_config_list_envelope(value(
      R"({"code":10000,"message":"ok","data":{"configs":[{"server_id":"a","server_name":"A","last_updated":null}]}})"));
  ASSERT_TRUE(nodes);
  EXPECT_EQ(*nodes, (std::vector<ServerSummary>{{"a", "A", std::nullopt}}));
}

// The JSON type counts as well as the value: 10000.0 and 1e4 equal 10000 but parse as floating
// point, so they are no success. An array is refused too, although the strict envelope reader
// accepts the positional form. A missing code must give false and not throw.
TEST(Replies, SuccessCodeOnlyAsAJsonInteger) {
  struct Case {
    const char* reply;
    bool success;
  } cases[] = {
      {R"({"code":10000})", true},    {R"({"code":10000.0})", false},
      {R"({"code":"10000"})", false}, {R"({"code":1e4})", false},
      {R"({"code":10001})", false},   {R"({})", false},
      {R"([10000])", false},          {R"({"code":18446744073709551615})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply_code_is_success(value(c.reply)), c.success) << c.reply;
}

// These readers answer nullopt where the strict ones give an error, and they do without the
// message field. An empty device_name is still a value and must stay distinct from null.
TEST(Replies, TolerantReaders) {
  EXPECT_EQ(parse_machine_code_detail_reply(value(R"({"code":10000,"data":{"device_name":""}})")),
            "");
  EXPECT_EQ(parse_machine_code_detail_reply(value(R"({"code":10000,"data":{"device_name":null}})")),
            std::nullopt);
  EXPECT_EQ(
      parse_machine_code_detail_reply(value(R"({"code":10000.0,"data":{"device_name":"a"}})")),
      std::nullopt);
  // Version and download URL are needed together; one without the other gives no result.
  EXPECT_EQ(parse_latest_version_reply(value(R"({"code":10000,"data":{"latest_version":"1"}})")),
            std::nullopt);
  EXPECT_EQ(parse_latest_version_reply(
                value(R"({"code":10000,"data":{"latest_version":"1","download_url":"u"}})")),
            (LatestClientVersion{"1", "u"}));
  // The empty list is well formed, so only the code 10001 makes this nullopt. The next check is
  // the reverse: a good code with an object where the array belongs.
  EXPECT_EQ(parse_all_configs_reply(value(R"({"code":10001,"data":{"configs":[]}})")),
            std::nullopt);
  EXPECT_EQ(parse_all_configs_reply(value(R"({"code":10000,"data":{"configs":{}}})")),
            std::nullopt);
}

// Entries are grouped by trimmed name, but the survivor keeps its name as sent, as "A " shows. The
// greater last_updated wins, a dated entry beats an undated one, and a tie goes to the later
// entry. The rows fit plain string order, where "2024" sorts before "2024-05". Malformed entries
// are skipped without spoiling the rest. The lastUpdated spelling counts only when last_updated is
// absent; an explicit null blocks it.
TEST(Replies, AllConfigsCollapseByTrimmedName) {
  using L = std::vector<ServerSummary>;
  struct Case {
    const char* configs;
    L expected;
  } cases[] = {
      {R"([{"server_id":"1","server_name":"A","last_updated":"2024-01-02"},
           {"server_id":"2","server_name":" A "},
           {"server_id":"3","server_name":"A","last_updated":"2024-01-01"}])",
       {{"1", "A", "2024-01-02"}}},
      {R"([{"server_id":"1","server_name":"A"},{"server_id":"2","server_name":"A"}])",
       {{"2", "A", std::nullopt}}},
      {R"([{"server_id":"1","server_name":"A","last_updated":"2024"},
           {"server_id":"2","server_name":"A ","last_updated":"2024-05"}])",
       {{"2", "A ", "2024-05"}}},
      {R"([{"server_id":"1","server_name":"A","last_updated":"x"},
           {"server_id":"2","server_name":"A","last_updated":"x"}])",
       {{"2", "A", "x"}}},
      {R"([{"server_id":5,"server_name":"A"},"junk",{"server_id":"2","server_name":"B"}])",
       {{"2", "B", std::nullopt}}},
      {R"([{"server_id":"1","server_name":"A","lastUpdated":"m"},
           {"server_id":"2","server_name":"B","last_updated":null,"lastUpdated":"m"}])",
       {{"1", "A", "m"}, {"2", "B", std::nullopt}}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    // Each row holds just the configs array; the wrapper adds a success code, so rows differ only
    // in their entries.
    auto list = parse_all_configs_reply(
        value(std::string(R"({"code":10000,"data":{"configs":)") + c.configs + "}}"));
    // For "[]" this demands a present but empty list, since nullopt would mean the reply was not
    // usable.
    ASSERT_TRUE(list) << c.configs;
    EXPECT_EQ(*list, c.expected) << c.configs;
  }
}

TEST(Replies, HugeNodeListIsLinearAndBounded) {
  // 100,000 entries: 50,000 names, each twice (the second newer); quadratic removal of
  // duplicates took a minute here.
  Json configs = Json::array();
  for (int round = 0; round < 2; ++round) {
    // Both rounds use the same names in the same order, so each duplicate arrives 50,000 entries
    // after its partner. The id records the round, as in "1-0", which shows later which of the two
    // survived.
    for (int i = 0; i < 50000; ++i) {
      configs.push_back({{"server_id", std::to_string(round) + "-" + std::to_string(i)},
                         {"server_name", "node " + std::to_string(i)},
                         {"last_updated", round ? "2024-02" : "2024-01"}});
    }
  }
  Json reply = {{"code", 10000}, {"data", {{"configs", configs}}}};
  auto list = parse_all_configs_reply(reply);
  ASSERT_TRUE(list);
  // The size must be asserted before front() and back(), which are undefined on an empty list. It
  // also relies on the cap being at most the 50,000 distinct names.
  ASSERT_EQ(list->size(), kMaxNodeListEntries);
  EXPECT_EQ(list->front(), (ServerSummary{"1-0", "node 0", "2024-02"}));
  EXPECT_EQ(list->back().server_name, "node " + std::to_string(kMaxNodeListEntries - 1));
  // The cap applies to distinct names and not to raw input. Had the input been cut at the cap, the
  // survivors would carry round 0 ids.
  EXPECT_EQ(list->back().server_id, "1-" + std::to_string(kMaxNodeListEntries - 1));
}

// The first flag means a timeout for both classifiers, even when the text says TLS. After that
// their orders differ. The config server looks for TLS before DNS, and for DNS before a failed
// connection. The service center looks for a refusal, then the second flag, then DNS. So "dns
// error" with the second flag set is a lookup failure for one and a connection failure for the
// other. Case is ignored in the phrases.
TEST(ConfigServer, TransportFailureTexts) {
  struct Case {
    http::TransportError error;
    const char* config_text;
    const char* center_text;
  } cases[] = {
      {{true, true, "operation timed out: TLS"},
       "配置服务器：请求超时，请检查网络连接后重试",
       "服务中心：请求 Tarnwick 超时"},
      {{false, false, "tls handshake error: DNS"},
       "配置服务器：TLS 证书校验失败，请检查服务器证书或系统时间",
       "服务中心：无法解析 Tarnwick 服务列表地址，请检查节点地址配置"},
      {{false, true, "dns error: failed to lookup address information"},
       "配置服务器：无法解析服务器地址，请检查网络 DNS 或服务器地址",
       "服务中心：无法连接 Tarnwick 服务列表接口，请检查节点网络状态"},
      {{false, false, "No such host is known"},
       "配置服务器：无法解析服务器地址，请检查网络 DNS 或服务器地址",
       "服务中心：无法解析 Tarnwick 服务列表地址，请检查节点地址配置"},
      {{false, true, "error trying to connect: Connection Refused"},
       "配置服务器：服务器拒绝连接，请确认配置服务正在运行",
       "服务中心：Tarnwick 拒绝服务列表连接，请确认节点服务正在运行"},
      {{false, true, "error trying to connect: no route"},
       "配置服务器：无法连接到服务器，请检查网络或服务状态",
       "服务中心：无法连接 Tarnwick 服务列表接口，请检查节点网络状态"},
      {{false, false, "request error: ÉCHEC"},
       "配置服务器：请求失败，请检查网络后重试",
       "服务中心：刷新服务列表失败，请稍后重试"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_config_server_error(c.error).message(), c.config_text) << c.error.text;
    EXPECT_EQ(classify_service_center_error(c.error).message(), c.center_text) << c.error.text;
    // One message means the raw transport text is not kept beneath the readable one.
    EXPECT_EQ(classify_config_server_error(c.error).messages().size(), 1u);
  }
}

TEST(ConfigServer, ReplyErrorTexts) {
  EXPECT_EQ(config_server_reply_error("p", "", 200).message(),
            "配置服务器：接口返回空响应（HTTP 200 OK）");
  // U+3000 takes several bytes in UTF-8, so a trim that knows only ASCII blanks would take this
  // body for unrecognised data instead of an empty reply.
  EXPECT_EQ(config_server_reply_error("p", " \r\n\u3000", 502).message(),
            "配置服务器：接口返回空响应（HTTP 502 Bad Gateway）");
  EXPECT_EQ(config_server_reply_error("p", "<html>", 502).message(),
            "配置服务器：接口返回了无法识别的数据（HTTP 502 Bad Gateway）");
  EXPECT_EQ(config_server_reply_error("p", "x", 599).message(),
            "配置服务器：接口返回了无法识别的数据（HTTP 599 <unknown status code>）");
  // The first argument does not show in the main text; it travels as the second message.
  EXPECT_EQ(config_server_reply_error("p", "x", 599).messages().at(1), "p");
}

// The steps depend on their order, because each one changes the process environment left by the
// step before. Every check makes a new client so that it sees the current variables.
TEST(ConfigServer, BaseUrlFromTheEnvironment) {
  ::setenv("VITE_SERVER_URL", "http://198.51.100.1:1", 1);
  ::setenv("ZUL_SERVER_URL", "", 1);  // set but empty still counts
  // VITE_SERVER_URL holds a usable address at this point, so the empty result shows that
  // ZUL_SERVER_URL is asked first.
  EXPECT_EQ(config_server_client_new()->base_url(), "");
  ::setenv("ZUL_SERVER_URL", "http://198.51.100.9:1/\xff", 1);  // not UTF-8: as if not set
  EXPECT_EQ(config_server_client_new()->base_url(), "http://198.51.100.1:1");
  ::unsetenv("ZUL_SERVER_URL");
  EXPECT_EQ(config_server_client_new()->base_url(), "http://198.51.100.1:1");
  ::setenv("VITE_SERVER_URL", "\xc3", 1);
  // A lone 0xC3 starts a two-byte UTF-8 sequence without ending it, so this variable is skipped
  // too and the built-in address remains. rfind with position 0 is a prefix test.
  EXPECT_EQ(config_server_client_new()->base_url().rfind("https://", 0), 0u);
  ::unsetenv("VITE_SERVER_URL");
  EXPECT_EQ(config_server_client_new()->base_url().rfind("https://", 0), 0u);
}

// Encoding works on bytes, not characters: 设 is E8 AE BE in UTF-8 and becomes %E8%AE%BE. A slash
// must be encoded or it would split the segment, and a percent sign is encoded as well, so
// encoding a value twice changes it.
TEST(ConfigServer, PathSegmentsArePercentEncoded) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc-._~XYZ019", "abc-._~XYZ019"},
      {"a/b?c#d%e f", "a%2Fb%3Fc%23d%25e%20f"},
      {"设备", "%E8%AE%BE%E5%A4%87"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out);
}

}  // namespace
}  // namespace zul
