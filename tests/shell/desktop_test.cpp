/*
 * Checks which addresses is_app_uri accepts as the app's own pages, and pins the exact shape of
 * the context menu script. Both tests are independent and share no state.
 */
#include <gtest/gtest.h>

#include "src/shell/desktop.h"
#include "src/shell/page_script.h"

namespace zul::shell {
namespace {

TEST(DesktopNavigation, OnlyTheAppsOwnPages) {
  const std::pair<const char*, bool> cases[] = {
      {"zul://localhost", true},
      {"zul://localhost/index.html", true},
      {"zul://localhost/index.html#/initialize", true},
      {"zul://localhost/?a=1", true},
      {"zul://localhost.evil.example/index.html", false},
      {"zul://localhost@evil.example/", false},
      {"zul://localhost:8080/", false},
      {"zul://other/index.html", false},
      {"https://localhost/index.html", false},
      {"http://127.0.0.1:1420/", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(is_app_uri(uri), want) << uri;
}

TEST(ContextMenuScript, FixedText) {
  EXPECT_EQ(kContextMenuScript.size(), 341u);
  // The count includes the leading and trailing newlines checked below.
  EXPECT_EQ(std::count(kContextMenuScript.begin(), kContextMenuScript.end(), '\n'), 17);
  EXPECT_EQ(kContextMenuScript.front(), '\n');
  EXPECT_EQ(kContextMenuScript.back(), '\n');
}

}  // namespace
}  // namespace zul::shell
