/*
 * Checks the command dispatcher from outside: which names it knows, which commands answer at once
 * and which run as tasks, and the exact texts and JSON it replies with. The fixture replaces the
 * task runner by a plain queue, so the tests decide when a task runs and need no threads or
 * waiting. Settings live in a temporary folder and the application is a fake that records
 * notifications. Each test gets a fresh fixture, but calls within one test share its state.
 */
#include <gtest/gtest.h>

#include <set>

#include "src/app/assembly.h"
#include "src/app/command_table.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

// Member order matters: the dispatcher is built from app and its runner pushes into queued, so
// both are declared before it and destroyed after it.
struct DispatchFixture : ::testing::Test {
  DispatchFixture()
      : dispatcher(app, [this](std::function<void()> f) { queued.push_back(std::move(f)); }) {
    // The settings path lies in the temporary folder, so no test reads or changes the user's own
    // settings.
    state.emplace(app_state_new(*SettingsStore::load(dir.path / "settings.json")));
    dispatcher.manage(*state);
  }

  // Invokes and returns the reply once every queued task has run.
  std::optional<Reply> call(const std::string& name, std::optional<Json> payload) {
    std::optional<Reply> reply;
    // The callback writes to a local variable, so the queue is drained before returning. An empty
    // result means the name was not handled or no reply came.
    bool handled = dispatcher.invoke({name, std::move(payload), [&](Reply r) { reply = r; }});
    if (!handled) return std::nullopt;
    drain();
    return reply;
  }
  std::optional<Reply> call(const std::string& name, const char* payload = "{}") {
    return call(name, Json::parse(payload));
  }
  void drain() {
    while (!queued.empty()) {
      // The task is taken out of the queue before it runs, because it may queue another and so
      // move the vector's storage. Tasks added that way run in the same loop.
      auto f = std::move(queued.front());
      queued.erase(queued.begin());
      f();
    }
  }

  testing::TempDir dir;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::vector<std::function<void()>> queued;
  Dispatcher dispatcher;
  std::optional<AppState> state;
};

// open_external runs as a task: the desktop's opener may keep the browser in the foreground.
TEST(CommandTable, FortyCommandsTwelveInline) {
  const auto& names = Dispatcher::command_names();
  EXPECT_EQ(names.size(), 40u);
  // The set drops duplicates, so a name listed twice fails here even when the total is right.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 40u);
  const std::set<std::string> inline_names = {"store_get",
                                              "store_set",
                                              "close_window",
                                              "get_proxy_config",
                                              "save_proxy_config",
                                              "show_notification",
                                              "get_update_status",
                                              "set_manual_disconnect",
                                              "check_admin_privilege",
                                              "get_proxy_runtime_state",
                                              "set_connected_server_name",
                                              "set_has_tried_auto_connect_on_startup"};
  for (const auto& n : names) {
    // Checks both directions: a listed command that became a task fails, and so does an unlisted
    // one that became inline.
    EXPECT_EQ(*Dispatcher::runs(n), inline_names.count(n) ? Runs::Inline : Runs::Task) << n;
  }
}

TEST_F(DispatchFixture, NamesMatchExactly) {
  // Near misses of a real name: other case, a trailing blank, an extra letter, nothing at all, and
  // a '|' inside. None may be trimmed or folded into a match.
  for (const char* name : {"Store_get", "store_get ", "store_gett", "", "window|minimize"}) {
    EXPECT_FALSE(call(name)) << name;
  }
  EXPECT_EQ(Dispatcher::command_not_found_text("x"), "command x not found");
}

TEST_F(DispatchFixture, InlineAnswersBeforeInvokeReturnsAndTasksLater) {
  std::optional<Reply> inline_reply;
  dispatcher.invoke(
      {"store_get", Json::parse(R"({"key":"theme"})"), [&](Reply r) { inline_reply = r; }});
  // Nothing has been drained yet, so the reply can only have come from within invoke. The value is
  // null because the fresh settings hold no theme.
  ASSERT_TRUE(inline_reply);
  EXPECT_TRUE(inline_reply->ok);
  EXPECT_TRUE(inline_reply->value.is_null());

  std::optional<Reply> task_reply;
  dispatcher.invoke({"get_app_runtime_state", Json::object(), [&](Reply r) { task_reply = r; }});
  // The task is still in the queue at this point; an answer here would mean that it ran inside
  // invoke.
  EXPECT_FALSE(task_reply);
  drain();
  ASSERT_TRUE(task_reply);
  EXPECT_EQ(task_reply->value["clientVersion"], "0.4.7-beta");
}

TEST_F(DispatchFixture, ArgumentFaultsRejectWithKeyAndCommand) {
  struct Case {
    const char* name;
    const char* payload;
    const char* error;  // nullptr: resolves
  };
  // The cases cover a missing key, a wrong type, an unknown extra key, which is ignored, and an
  // array in place of the object, which reads as a missing key. Neither "true" nor 1 is converted
  // to a boolean. The last command takes no arguments, so even a bare string resolves.
  const std::vector<Case> cases = {
      {"store_get", "{}",
       "invalid args `key` for command `store_get`: command store_get missing required key key"},
      {"store_get", R"({"key":1})",
       "invalid args `key` for command `store_get`: invalid type: integer `1`, expected a string"},
      {"store_get", R"({"key":"theme","extra":1})", nullptr},
      {"store_get", "[]",
       "invalid args `key` for command `store_get`: command store_get missing required key key"},
      {"set_manual_disconnect", R"({"isManualDisconnect":"true"})",
       "invalid args `isManualDisconnect` for command `set_manual_disconnect`: invalid type: "
       "string \"true\", expected a boolean"},
      {"set_manual_disconnect", R"({"isManualDisconnect":1})",
       "invalid args `isManualDisconnect` for command `set_manual_disconnect`: invalid type: "
       "integer `1`, expected a boolean"},
      {"open_external", "{}",
       "invalid args `url` for command `open_external`: command open_external missing required "
       "key url"},
      {"speed_test_servers", R"({"request":{"serverIds":"a"}})",
       "invalid args `request` for command `speed_test_servers`: invalid type: string \"a\", "
       "expected a sequence"},
      {"send_tap", R"({"request":null})",
       "invalid args `request` for command `send_tap`: invalid type: null, expected struct "
       "TapRequest"},
      {"check_admin_privilege", R"("anything")", nullptr},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share the same assertions.
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    auto r = call(c.name, c.payload);
    ASSERT_TRUE(r);
    if (c.error) {
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(r->value, c.error);
    } else {
      EXPECT_TRUE(r->ok) << r->value.dump();
    }
  }
  // The runtime record is unchanged by a rejected call.
  EXPECT_FALSE(state->runtime_state.snapshot().is_manual_disconnect);
}

TEST_F(DispatchFixture, BytesPayloadAndMissingState) {
  // An absent payload stands for a call that sent raw bytes; its error text differs from the one
  // for a missing key.
  auto r = call("store_get", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value,
            "invalid args `key` for command `store_get`: command store_get expected a "
            "value for key key but the IPC call used a bytes payload");

  // This dispatcher never gets manage(), and its runner executes a task at once, so the reply is
  // there without a drain.
  Dispatcher bare(app, [](std::function<void()> f) { f(); });
  std::optional<Reply> reply;
  bare.invoke({"stop_wexo", Json::object(), [&](Reply x) { reply = x; }});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value,
            "state not managed for field `state` on command `stop_wexo`. You must "
            "call `.manage()` before using this command");
}

TEST_F(DispatchFixture, ShellCommandsReplyShapes) {
  // Comparing the dumped text also fixes the order of the keys and shows that no further field is
  // sent.
  EXPECT_EQ(call("store_set", R"({"key":"theme","value":"dark"})")->value.dump(),
            R"({"success":true})");
  EXPECT_EQ(call("store_get", R"({"key":"theme"})")->value, "dark");
  // A stored null is accepted and reads back as null, the same answer a key that was never set
  // gives.
  EXPECT_EQ(call("store_set", R"({"key":"n","value":null})")->value.dump(), R"({"success":true})");
  EXPECT_TRUE(call("store_get", R"({"key":"n"})")->value.is_null());

  // Empty texts are no reason to drop a notification: exactly one reaches the fake application.
  EXPECT_EQ(call("show_notification", R"({"title":"","body":""})")->value.dump(),
            R"({"success":true})");
  EXPECT_EQ(app->notifications.size(), 1u);
  EXPECT_EQ(call("set_manual_disconnect", R"({"isManualDisconnect":false})")->value.dump(),
            R"({"success":true})");
  EXPECT_EQ(call("set_has_tried_auto_connect_on_startup", R"({"hasTried":true})")->value.dump(),
            R"({"success":true})");
  EXPECT_TRUE(state->runtime_state.snapshot().has_tried_auto_connect_on_startup);
  // Only the type is checked, because the value depends on the rights of the user running the
  // tests.
  EXPECT_TRUE(call("check_admin_privilege")->value.is_boolean());

  // Without an engine the command still replies with an object carrying success false, and the
  // name must not reach the runtime record either.
  EXPECT_EQ(call("set_connected_server_name", R"({"serverName":"x"})")->value.dump(),
            R"({"success":false,"error":"没有正在运行的内核"})");
  EXPECT_FALSE(state->runtime_state.snapshot().connected_server_name);

  // Without an offer the updateInfo key is left out, not sent as null.
  EXPECT_EQ(call("get_update_status")->value.dump(), R"({"success":true,"updateAvailable":false})");
  // The values follow the field order of UpdateState: the offer, no downloaded update, no path, no
  // download running. The signature and the outcome keep their empty defaults.
  state->update_state->set(
      UpdateState{UpdateInfo{"0.4.7-beta", "0.5.0", "https://u"}, {}, {}, false});
  EXPECT_EQ(call("get_update_status")->value["updateInfo"]["latestVersion"], "0.5.0");
  // After the status call the runtime record holds the offered version and its address as well.
  EXPECT_EQ(state->runtime_state.snapshot().latest_client_version,
            (LatestClientVersion{"0.5.0", "https://u"}));
}

}  // namespace
}  // namespace zul
