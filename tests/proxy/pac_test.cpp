/*
 * Checks the text of the proxy script, the URL that marks it as the program's own, the HTTP reply
 * that serves it, and the verdicts it gives. The text tests compare exact strings, so a change of
 * wording in the script has to be repeated here. The last test joins the parts: it expands presets
 * into patterns, builds the script from them, and has node evaluate it for a list of hosts.
 */
#include "src/proxy/pac.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "src/proxy/config.h"
#include "tests/core/temp_dir.h"

namespace zul {
namespace {

using V = std::vector<std::string_view>;

TEST(PacScript, Conditions) {
  // An empty list still has to give an expression, because the result is placed inside an if in
  // the script.
  EXPECT_EQ(pac_host_condition(V{}), "false");
  // A wildcard covers the bare domain as well as its subdomains. The dot kept in the suffix stops
  // notexample.com from matching.
  EXPECT_EQ(pac_host_condition(V{"*.example.com"}),
            "host === 'example.com' || dnsDomainIs(host, '.example.com')");
  EXPECT_EQ(pac_host_condition(V{"*."}), "host === '' || dnsDomainIs(host, '.')");
  EXPECT_EQ(pac_host_condition(V{"a.com", "b.com"}), "host === 'a.com' || host === 'b.com'");
  // The input is a\b'c. Both the backslash and the quote are escaped, otherwise the quote would
  // end the JavaScript string early.
  EXPECT_EQ(pac_host_condition(V{"a\\b'c"}), "host === 'a\\\\b\\'c'");
}

TEST(PacScript, Text) {
  // The direct rule comes before the proxied one, so a host that matches both goes direct. The
  // host is put in lower case first, as the comparisons are exact.
  EXPECT_EQ(build_pac_script(V{"a.com"}, V{}, "127.0.0.1:50000"),
            "function FindProxyForURL(url, host) {\n"
            "host = (host || '').toLowerCase();\n"
            "if (!host || isPlainHostName(host)) return 'DIRECT';\n"
            "if (false) return 'DIRECT';\n"
            "if (host === 'a.com') return 'PROXY 127.0.0.1:50000; DIRECT';\n"
            "return 'DIRECT';\n"
            "}\n");
}

TEST(PacScript, UrlMark) {
  EXPECT_EQ(pac_url(50321), "http://127.0.0.1:50321/zul-proxy.pac?source=zul");
  EXPECT_TRUE(is_own_pac_url("http://127.0.0.1:1/zul-proxy.pac?source=zul"));
  // Both marks are searched for anywhere in the text and in either order. Their case counts, as
  // the upper-case path below shows.
  EXPECT_TRUE(is_own_pac_url("x?source=zul&/zul-proxy.pac"));
  EXPECT_FALSE(is_own_pac_url("http://127.0.0.1:1/zul-proxy.pac"));
  EXPECT_FALSE(is_own_pac_url("http://127.0.0.1:1/ZUL-proxy.pac?source=zul"));
}

TEST(PacReplies, Table) {
  // The character in this script takes three bytes in UTF-8, so a Content-Length that counted
  // characters would come out two short.
  const std::string script = "function FindProxyForURL(){return '\xe4\xb8\xad';}\n";
  const std::string ok = pac_reply("GET /zul-proxy.pac?source=zul HTTP/1.1\r\n\r\n", script);
  EXPECT_EQ(ok,
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            "Content-Length: " +
                std::to_string(script.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + script);
  EXPECT_EQ(std::string(kPacNotFound).size(), 64u);
  // The method must be exactly GET in capitals. Another path, an empty request line, and a byte
  // that is not UTF-8 get the same answer.
  for (const char* req :
       {"HEAD /zul-proxy.pac HTTP/1.1\r\n\r\n", "get /zul-proxy.pac HTTP/1.1\r\n\r\n",
        "GET /other HTTP/1.1\r\n\r\n", "\r\n\r\n", "GET /zul-proxy.pac HTTP/1.1\r\n\xff\r\n\r\n"}) {
    EXPECT_EQ(pac_reply(req, script), kPacNotFound) << req;
  }
  // The path is matched inside the request target, so it counts even when it stands in the query.
  EXPECT_EQ(pac_reply("GET /x?u=/zul-proxy.pac HTTP/1.1\r\n\r\n", script), ok);
}

// The script's verdicts, run by node with the two PAC helper functions the desktop provides.
TEST(PacScript, VerdictsInNode) {
  if (!platform::run_process({"node", "--version"}, std::chrono::seconds(10))) {
    GTEST_SKIP() << "node is not installed";
  }
  ProxyConfig c;
  c.preset_ids = {std::string(kSteamPresetId), std::string(kEpicPresetId)};
  auto rules = expand_proxy_presets(c);
  ASSERT_TRUE(rules);
  std::string script =
      build_pac_script(rules->proxied_patterns, rules->direct_patterns, "127.0.0.1:50000");
  testing::TempDir dir;
  {
    // The inner block closes the stream, and so flushes the file, before node opens it.
    std::ofstream f(dir.path / "pac.js");
    f << "function isPlainHostName(h){return h.indexOf('.')<0;}\n"
         "function dnsDomainIs(h,d){return "
         "h.length>=d.length&&h.substring(h.length-d.length)===d;}\n"
      << script
      << "const hosts=process.argv.slice(2);\n"
         "for (const h of hosts) console.log(FindProxyForURL('http://'+h+'/', h));\n";
  }
  struct Case {
    const char* host;
    const char* verdict;
  };
  // The pairs show the order of the rules: download.steampowered.com also falls under the proxied
  // pattern, yet goes direct. notsteampowered.com lacks the dot before the domain, and localhost
  // has no dot at all, so it returns at the plain-name check.
  const std::vector<Case> cases{
      {"store.steampowered.com", "PROXY 127.0.0.1:50000; DIRECT"},
      {"STEAMPOWERED.COM", "PROXY 127.0.0.1:50000; DIRECT"},
      {"download.steampowered.com", "DIRECT"},
      {"a.download.steampowered.com", "DIRECT"},
      {"cache1.steamcontent.com", "DIRECT"},
      {"www.epicgames.com", "PROXY 127.0.0.1:50000; DIRECT"},
      {"download2.epicgames.com", "DIRECT"},
      {"notsteampowered.com", "DIRECT"},
      {"example.org", "DIRECT"},
      {"localhost", "DIRECT"},
  };
  std::vector<std::string> argv{"node", (dir.path / "pac.js").string()};
  for (const auto& c : cases) argv.emplace_back(c.host);
  auto out = platform::run_process(argv, std::chrono::seconds(20), false);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exit_code, 0) << out->out;
  // The script prints one line per argument in the order given, so the whole output can be
  // compared as one text.
  std::string expect;
  for (const auto& c : cases) expect += std::string(c.verdict) + "\n";
  EXPECT_EQ(out->out, expect);
}

}  // namespace
}  // namespace zul
