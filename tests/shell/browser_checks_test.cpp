// Admission rules of the browser transport: loopback only, Host, Origin and token.
#include <gtest/gtest.h>

#include "src/shell/browser_checks.h"

namespace zul::shell {
namespace {

TEST(ListenAddress, LoopbackOnly) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only for accepted rows; the 0 in a refused row is filler.
    std::uint16_t port;
  };
  // Refusals include a name instead of a numeric address, a missing or empty port, trailing
  // characters after the digits, and 65536, one more than 16 bits can hold.
  const Case cases[] = {
      {"127.0.0.1:8080", true, 8080}, {"127.0.0.1:0", true, 0},   {"127.1.2.3:1", true, 1},
      {"0.0.0.0:8080", false, 0},     {"192.0.2.1:80", false, 0}, {"localhost:80", false, 0},
      {"127.0.0.1", false, 0},        {"127.0.0.1:", false, 0},   {"127.0.0.1:65536", false, 0},
      {"127.0.0.1:8a", false, 0},     {":80", false, 0},          {"[::1]:80", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_listen_address(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) EXPECT_EQ(r->port, c.port) << c.text;
  }
}

TEST(Admission, HostOriginAndToken) {
  // Host and origin must match these with their port: 4001 or 5173 in the origin is foreign.
  Admission rules{"127.0.0.1:4000", "http://127.0.0.1:4000", "t0ken"};
  using K = RequestKind;
  using V = Verdict;
  // A header the request did not send. A missing Origin is admitted, a missing Host is not, and
  // the Origin text "null" is a sent value that counts as foreign.
  const std::optional<std::string_view> none;
  struct Case {
    K kind;
    const char* target;
    std::optional<std::string_view> host, origin, cookie;
    V want;
  };
  // Each refused row breaks a single rule, so the table does not fix the order of the checks. The
  // token must match whole, in name and value: t0ke, t0kenX and xtoken fail, while a fragment such
  // as #x is not part of the value.
  const Case cases[] = {
      {K::Page, "/?token=t0ken", "127.0.0.1:4000", none, none, V::Allowed},
      {K::Page, "/?a=1&token=t0ken#x", "127.0.0.1:4000", "http://127.0.0.1:4000", none, V::Allowed},
      {K::Page, "/", "127.0.0.1:4000", none, none, V::MissingToken},
      {K::Page, "/?token=t0ke", "127.0.0.1:4000", none, none, V::MissingToken},
      {K::Page, "/?token=t0kenX", "127.0.0.1:4000", none, none, V::MissingToken},
      {K::Page, "/?xtoken=t0ken", "127.0.0.1:4000", none, none, V::MissingToken},
      {K::Page, "/", "127.0.0.1:4000", none, "zul_token_4000=t0ken", V::MissingToken},
      // The page's files are not secret; the Host and Origin rules still hold for them.
      {K::Asset, "/assets/a.js", "127.0.0.1:4000", none, none, V::Allowed},
      {K::Asset, "/assets/a.js", "127.0.0.1:4000", "http://127.0.0.1:4000", none, V::Allowed},
      {K::Asset, "/assets/a.js", "evil.example:4000", none, none, V::WrongHost},
      {K::Asset, "/assets/a.js", "127.0.0.1:4000", "http://127.0.0.1:5173", none, V::ForeignOrigin},
      {K::Bridge, "/bridge?token=t0ken", "127.0.0.1:4000", none, none, V::Allowed},
      // No cookie ever stands in for the token, whatever its name or value.
      {K::Bridge, "/bridge", "127.0.0.1:4000", none, "zul_token_4000=t0ken", V::MissingToken},
      {K::Bridge, "/bridge", "127.0.0.1:4000", none, "token=t0ken", V::MissingToken},
      {K::Bridge, "/bridge?x=1", "127.0.0.1:4000", "http://127.0.0.1:4000", "t0ken=t0ken",
       V::MissingToken},
      {K::Bridge, "/bridge?token=t0ken", "127.0.0.1:4000", "http://evil.example", none,
       V::ForeignOrigin},
      {K::Bridge, "/bridge?token=t0ken", "127.0.0.1:4000", "null", none, V::ForeignOrigin},
      {K::Bridge, "/bridge?token=t0ken", "127.0.0.1:4000", "http://127.0.0.1:4001", none,
       V::ForeignOrigin},
      {K::Page, "/?token=t0ken", "evil.example:4000", none, none, V::WrongHost},  // rebinding
      {K::Page, "/?token=t0ken", "localhost:4000", none, none, V::WrongHost},
      {K::Page, "/?token=t0ken", none, none, none, V::WrongHost},
  };
  // Several rows share a target, so failures print the row's index, counted from 0: 3 is the t0ke
  // row.
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(admit(rules, c.kind, {c.target, c.host, c.origin, c.cookie}), c.want) << i;
    ++i;
  }
}

TEST(Admission, TokensAreLongAndFresh) {
  auto a = random_token(), b = random_token();
  // 64 hex digits carry 256 bits. load_kept_page turns down short and upper-case tokens, so length
  // and alphabet must stay in step with it.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace zul::shell
