// The page bridge: message shapes, and that every call with an id gets exactly one answer.
#include <gtest/gtest.h>

#include "src/app/assembly.h"
#include "src/core/json_limits.h"
#include "src/shell/bridge.h"
#include "src/shell/headless.h"
#include "tests/core/temp_dir.h"

namespace zul::shell {
namespace {

TEST(BridgeMessage, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<Json> id;  // of the request, or of the error when it can be answered
    const char* cmd;
    Json args;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"store_get","args":{"key":"theme"}})", true, Json(1), "store_get",
       Json{{"key", "theme"}}},
      {R"({"id":2,"cmd":"app_exit"})", true, Json(2), "app_exit", Json::object()},
      {R"({"id":3,"cmd":"app_exit","args":null})", true, Json(3), "app_exit", Json::object()},
      {R"({"id":"a","cmd":"x","args":[1]})", true, Json("a"), "x", Json::array({1})},
      {R"({"id":4})", false, Json(4), "", nullptr},
      {R"({"id":5,"cmd":""})", false, Json(5), "", nullptr},
      {R"({"id":6,"cmd":7})", false, Json(6), "", nullptr},
      {R"({"cmd":"app_exit"})", false, std::nullopt, "", nullptr},
      {R"({"id":1.5,"cmd":"app_exit"})", false, std::nullopt, "", nullptr},
      {R"([1,2])", false, std::nullopt, "", nullptr},
      {R"({"id":1,"cmd":)", false, std::nullopt, "", nullptr},
      {"", false, std::nullopt, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_message(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->id, *c.id) << c.text;
      EXPECT_EQ(r->cmd, c.cmd) << c.text;
      EXPECT_EQ(r->args, c.args) << c.text;
    } else {
      EXPECT_EQ(r.error().id, c.id) << c.text;
    }
  }
  std::string huge = R"({"id":1,"cmd":"x","args":")" + std::string(kMaxBridgeMessage, 'a') + "\"}";
  EXPECT_FALSE(parse_bridge_message(huge));
}

TEST(BridgeMessage, ReplyAndEventShapes) {
  EXPECT_EQ(reply_text(Json(7), Reply::resolve(Json{{"success", true}})),
            R"({"id":7,"ok":true,"value":{"success":true}})");
  EXPECT_EQ(reply_text(Json(8), Reply::reject("没有正在运行的内核")),
            R"({"id":8,"ok":false,"error":"没有正在运行的内核"})");
  EXPECT_EQ(reply_text(Json(9), Reply::resolve(nullptr)), R"({"id":9,"ok":true,"value":null})");
  EXPECT_EQ(event_text("check-auto-connect-on-silent-start", nullptr),
            R"({"event":"check-auto-connect-on-silent-start","payload":null})");
  // Broken UTF-8 from a command is replaced, never thrown out of the bridge.
  EXPECT_NO_THROW(reply_text(Json(1), Reply::reject(std::string("\xff\xfe"))));
}

class BridgeDispatch : public ::testing::Test {
 protected:
  BridgeDispatch()
      : app_(std::make_shared<HeadlessApp>()),
        dispatcher_(app_, [](std::function<void()> f) { f(); }),
        bridge_(dispatcher_, [this](std::string_view op, const Json&) -> std::optional<Reply> {
          ops_.emplace_back(op);
          if (op == kMinimizeCommand) return Reply::resolve(nullptr);
          return std::nullopt;
        }) {}

  // A settings file of its own: a directory named after the process id could hold what an
  // earlier run with the same (reused) id stored.
  void manage() {
    auto store = SettingsStore::load(dir_.path / "settings.json");
    ASSERT_TRUE(store);
    dispatcher_.manage(app_state_new(*store));
  }

  std::vector<Json> call(const std::string& text) {
    std::vector<Json> replies;
    bridge_.handle(text, [&](std::string r) { replies.push_back(Json::parse(r)); });
    return replies;
  }

  testing::TempDir dir_;  // outlives the settings the dispatcher holds
  std::shared_ptr<HeadlessApp> app_;
  Dispatcher dispatcher_;
  Bridge bridge_;
  std::vector<std::string> ops_;
};

TEST_F(BridgeDispatch, EveryCallIsAnsweredOnce) {
  manage();
  struct Case {
    const char* text;
    Json want;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"store_get","args":{"key":"never-stored"}})",
       Json{{"id", 1}, {"ok", true}, {"value", nullptr}}},
      {R"({"id":2,"cmd":"no_such_command"})",
       Json{{"id", 2}, {"ok", false}, {"error", "command no_such_command not found"}}},
      {R"({"id":3,"cmd":"window|minimize"})", Json{{"id", 3}, {"ok", true}, {"value", nullptr}}},
      {R"({"id":4,"cmd":"window|close"})",
       Json{{"id", 4}, {"ok", false}, {"error", "command window|close not found"}}},
      {R"({"id":5})",
       Json{{"id", 5}, {"ok", false}, {"error", "bridge message without a command name"}}},
  };
  for (const auto& c : cases) {
    auto replies = call(c.text);
    ASSERT_EQ(replies.size(), 1u) << c.text;
    EXPECT_EQ(replies[0], c.want) << c.text;
  }
  EXPECT_EQ(ops_, (std::vector<std::string>{"window|minimize", "window|close"}));
  // A missing argument is rejected with a text naming the key.
  auto bad = call(R"({"id":6,"cmd":"store_get","args":{}})");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_FALSE(bad[0]["ok"].get<bool>());
  EXPECT_NE(bad[0]["error"].get<std::string>().find("key"), std::string::npos);
  // A message without an id cannot be answered and is dropped.
  EXPECT_TRUE(call(R"({"cmd":"store_get"})").empty());
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(BridgeMessage, DeepValuesAreRefusedWithAnAnswer) {
  // Some hundred thousand levels used to overflow the transport thread's stack when copied.
  for (std::size_t depth : {std::size_t{65}, std::size_t{100000}}) {
    auto r = parse_bridge_message(R"({"id":9,"cmd":"store_set","args":{"key":"k","value":)" +
                                  nested(depth) + "}}");
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().id, Json(9)) << depth;
    EXPECT_EQ(r.error().text, "JSON nested too deeply") << depth;
  }
  // A deep message without a readable id cannot be answered, but is still refused.
  auto no_id = parse_bridge_message(nested(200000));
  ASSERT_FALSE(no_id);
  EXPECT_FALSE(no_id.error().id);
  // Moderate nesting is an ordinary value.
  auto ok = parse_bridge_message(R"({"id":1,"cmd":"x","args":)" + nested(60) + "}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->args.dump(), nested(60));
}

TEST_F(BridgeDispatch, DeepValueNeverReachesTheSettings) {
  manage();
  auto replies =
      call(R"({"id":1,"cmd":"store_set","args":{"key":"deep","value":)" + nested(100000) + "}}");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Json{{"id", 1}, {"ok", false}, {"error", "JSON nested too deeply"}}));
  auto got = call(R"({"id":2,"cmd":"store_get","args":{"key":"deep"}})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["value"], nullptr);
}

// A key given twice anywhere in a message is refused, though the parsed value keeps only the
// last: in the envelope, in an argument (a record, store_set's key or free value, the outer
// object of save_proxy_config) and in objects inside arrays. Nothing of a refused call is done.
TEST_F(BridgeDispatch, RepeatedKeysAreRefusedWhereverTheyStand) {
  manage();
  const char* kSaved =
      R"({"id":1,"cmd":"save_proxy_config","args":{"config":{"enabled":false,"outletId":"o1"}}})";
  ASSERT_EQ(call(kSaved).at(0)["ok"], true);
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":2,"cmd":"save_proxy_config","args":{"config":{"enabled":false,"enabled":true}}})",
       "invalid args `config` for command `save_proxy_config`: duplicate field `enabled`"},
      {R"({"id":3,"cmd":"send_tap","args":{"request":{"peerIp":"a","peerIp":"b","deviceName":"d"}}})",
       "invalid args `request` for command `send_tap`: duplicate field `peerIp`"},
      {R"({"id":4,"cmd":"save_proxy_config","args":{"config":{"x":1,"x":2,"enabled":false}}})",
       "invalid args `config` for command `save_proxy_config`: duplicate field `x`"},
      // The outer object: the second config would have wiped the saved outlet.
      {R"({"id":5,"cmd":"save_proxy_config","args":{"config":{"enabled":false,"outletId":"o2"},"config":{}}})",
       "invalid args `config` for command `save_proxy_config`: duplicate field `config`"},
      {R"({"id":6,"cmd":"store_set","args":{"key":"k","key":"other","value":1}})",
       "invalid args `key` for command `store_set`: duplicate field `key`"},
      {R"({"id":7,"cmd":"store_set","args":{"key":"k","value":{"a":1,"a":2}}})",
       "invalid args `value` for command `store_set`: duplicate field `a`"},
      {R"({"id":8,"cmd":"store_set","args":{"key":"k","value":[1,{"a":1,"a":2}]}})",
       "invalid args `value` for command `store_set`: duplicate field `a`"},
      {R"({"id":9,"cmd":"store_get","cmd":"store_set","args":{"key":"k","value":1}})",
       "bridge message repeats the key `cmd`"},
      {R"({"id":10,"cmd":"store_set","args":{"key":"k","value":1},"args":{"key":"k","value":2}})",
       "bridge message repeats the key `args`"},
      {R"({"id":11,"cmd":"store_set","args":[{"key":"k","key":"k"}]})",
       "bridge message repeats the key `key`"},
  };
  for (const auto& c : cases) {
    auto replies = call(c.text);
    ASSERT_EQ(replies.size(), 1u) << c.text;
    EXPECT_EQ(replies[0], (Json{{"id", replies[0]["id"]}, {"ok", false}, {"error", c.error}}))
        << c.text;
  }
  // Two ids: either could be taken for the other's, so the message is not answered at all.
  EXPECT_TRUE(call(R"({"id":12,"id":13,"cmd":"store_set","args":{"key":"k","value":1}})").empty());
  EXPECT_TRUE(call(R"({"id":12,"cmd":"store_set","id":12,"args":{"key":"k","value":1}})").empty());
  auto stored = call(R"({"id":14,"cmd":"get_proxy_config"})");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["value"]["outletId"], "o1");
  auto k = call(R"({"id":15,"cmd":"store_get","args":{"key":"k"}})");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0]["value"], nullptr);
  // The same keys in different objects are no repeat.
  auto ok = call(
      R"({"id":16,"cmd":"store_set","args":{"key":"k","value":{"key":{"key":1},"v":[{"key":2},{"key":3}]}}})");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["ok"], true) << ok[0].dump();
}

TEST(BridgeMessage, RepeatedKeysAreNotedWhereTheyStand) {
  struct Case {
    const char* text;
    RepeatedKeys want;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2,"b":3,"b":4,"a":5})", {{{}, {"a", "b"}}}},
      {R"({"x":{"k":1,"k":2},"y":{"k":1}})", {{{"x"}, {"k"}}}},
      {R"({"x":{"y":{"k":1,"k":2}}})", {{{"x", "y"}, {"k"}}}},
      {R"({"x":{"k":1},"x":{"k":2}})", {{{}, {"x"}}}},
      {R"([{"k":1,"k":2}])", {{{"[]"}, {"k"}}}},  // inside an array: any element
      {R"({"x":[{"k":1},{"k":1,"k":2}],"k":1})", {{{"x", "[]"}, {"k"}}}},
      {R"({"x":[[{"k":1,"k":2}]]})", {{{"x", "[]", "[]"}, {"k"}}}},
      {R"({"a":{},"b":{"a":1}})", {}},
      {R"([{"k":1},{"k":2}])", {}},
  };
  for (const auto& c : cases) {
    bool deep = false;
    RepeatedKeys got;
    parse_json_bounded<Json>(c.text, deep, kMaxJsonDepth, &got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST_F(BridgeDispatch, CallsBeforeTheStateIsManagedAreRejected) {
  auto replies = call(R"({"id":1,"cmd":"store_get","args":{"key":"theme"}})");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0]["ok"].get<bool>());
}

}  // namespace
}  // namespace zul::shell
