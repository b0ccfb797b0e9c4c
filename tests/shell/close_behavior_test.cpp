/*
 * Runs decide_close through a table of cases, each with its own settings store. The stored values
 * go in through SettingsStore::set, so the decision is read back from a real store rather than a
 * stub. The exit flag outranks both settings.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "src/shell/close_behavior.h"

namespace zul::shell {
namespace {

TEST(CloseBehavior, DecisionTable) {
  auto dir = std::filesystem::temp_directory_path() / ("zul-close-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    bool exit_flag;
    std::optional<Json> close_behavior, tray_notification;
    CloseAction want;
  };
  // An empty optional leaves the key unset, while Json(nullptr) stores an explicit null; without
  // the flag, both end in HideToTray.
  const Case cases[] = {
      {true, Json("tray"), Json(true), CloseAction::Close},
      {true, Json("exit"), std::nullopt, CloseAction::Close},
      {false, std::nullopt, std::nullopt, CloseAction::HideToTray},
      {false, Json("tray"), Json(true), CloseAction::HideToTray},
      {false, Json(3), Json("false"), CloseAction::HideToTray},  // not a text / not a boolean
      {false, Json(nullptr), Json(0), CloseAction::HideToTray},
      {false, Json("tray"), Json(false), CloseAction::HideToTraySilent},
      {false, std::nullopt, Json(false), CloseAction::HideToTraySilent},
      {false, Json("exit"), Json(true), CloseAction::Exit},
      {false, Json("Tray"), std::nullopt, CloseAction::Exit},  // any other text
      {false, Json(""), Json(false), CloseAction::Exit},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new file name per case keeps an earlier case's keys from filling in for absent ones.
    auto store = SettingsStore::load(dir / ("settings-" + std::to_string(n++) + ".json"));
    ASSERT_TRUE(store);
    if (c.close_behavior) ASSERT_TRUE(store->set("closeBehavior", *c.close_behavior));
    if (c.tray_notification) {
      ASSERT_TRUE(store->set("trayNotificationEnabled", *c.tray_notification));
    }
    // n was already advanced when the store was loaded, so n - 1 is this case's index.
    EXPECT_EQ(decide_close(c.exit_flag, *store), c.want) << "case " << n - 1;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zul::shell
