#include <gtest/gtest.h>

#include "src/shell/run.h"

namespace zul::shell {
namespace {

TEST(Options, CommandLine) {
  using V = std::vector<std::string>;
  auto o = parse_options({});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->browser);

  o = parse_options(V{"--browser"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->browser);
  EXPECT_FALSE(o->listen);
  EXPECT_FALSE(o->new_token);

  o = parse_options(V{"--new-token"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->new_token);
  EXPECT_TRUE(o->browser);  // only the browser transport has a token

  for (const V& args :
       {V{"--listen", "127.0.0.1:4000"}, V{"--browser", "--listen=127.0.0.1:4000"}}) {
    o = parse_options(args);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->browser);  // a listen address implies the browser transport
    EXPECT_EQ(o->listen, "127.0.0.1:4000");
  }

  o = parse_options(V{"--invoke", "store_get", R"({"key":"theme"})"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->invoke, "store_get");
  EXPECT_EQ(o->invoke_args, R"({"key":"theme"})");
  o = parse_options(V{"--invoke", "app_exit", "--browser"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->invoke_args);

  // Only an incomplete option of our own is an error.
  for (const V& bad : {V{"--listen"}, V{"--invoke"}, V{"--browser", "--listen"}}) {
    EXPECT_FALSE(parse_options(bad)) << bad[0];
  }
  EXPECT_NE(help_text().find("--browser"), std::string::npos);
}

// Arguments the client does not know (a launcher's %U, a stray word) are set aside for a log line
// and start the client as usual, so a second start still reaches the running window.
TEST(Options, UnknownArgumentsAreIgnored) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    V ignored;
    bool browser;
  } cases[] = {
      {{"--frobnicate"}, {"--frobnicate"}, false},
      {{"browser"}, {"browser"}, false},
      {{"https://example.invalid/a b"}, {"https://example.invalid/a b"}, false},
      {{"%U", "--browser", "-x"}, {"%U", "-x"}, true},
      {{"--browser", "--listen=127.0.0.1:1", "file:///tmp/x"}, {"file:///tmp/x"}, true},
      {{"--browser"}, {}, true},
  };
  for (const auto& c : cases) {
    auto o = parse_options(c.args);
    ASSERT_TRUE(o) << c.args[0];
    EXPECT_EQ(o->ignored, c.ignored) << c.args[0];
    EXPECT_EQ(o->browser, c.browser) << c.args[0];
  }
}

TEST(Options, HelpText) {
  EXPECT_NE(help_text().find("--browser"), std::string::npos);
}

}  // namespace
}  // namespace zul::shell
