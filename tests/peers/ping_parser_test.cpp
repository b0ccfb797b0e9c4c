// The latency parser over real ping outputs (captured by fixtures/capture.sh) and over the
// sample texts of other ping programs, plus the host check and the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/peers/ping.h"

namespace zul {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PingCapture fixture(const std::string& name) {
  const char* root = std::getenv("ZUL_SOURCE_DIR");
  std::filesystem::path dir =
      std::filesystem::path(root ? root : ".") / "tests" / "peers" / "fixtures";
  PingCapture c;
  c.out = read_file(dir / (name + ".stdout"));
  c.err = read_file(dir / (name + ".stderr"));
  std::string code = read_file(dir / (name + ".exit"));
  EXPECT_FALSE(code.empty()) << "missing fixture " << name;
  c.exit_code = static_cast<std::uint32_t>(std::stoul(code.empty() ? "255" : code));
  return c;
}

PingOutcome latency(std::uint32_t ms) {
  return {true, ms, std::nullopt, false};
}
PingOutcome no_latency() {
  return {true, std::nullopt, "无法解析延迟", false};
}
PingOutcome timed_out() {
  return {false, std::nullopt, "测速超时", true};
}
PingOutcome unreachable() {
  return {false, std::nullopt, "节点不可达", false};
}

struct FixtureCase {
  const char* name;
  PingOutcome expected;
};

TEST(PingParser, CapturedOutputs) {
  const FixtureCase cases[] = {
      {"loopback", latency(0)},          // rtt avg 0.038 ms
      {"loopback_v6", latency(0)},       // rtt avg 0.239 ms
      {"silent_host", timed_out()},      // 100% packet loss, exit 1
      {"no_route", unreachable()},       // connect: Network is unreachable, exit 2
      {"unknown_host", unreachable()},   // Name or service not known
      {"resolver_down", unreachable()},  // Temporary failure in name resolution
      // An ICMP error and a "100% packet loss" summary: unreachable, not a time-out.
      {"host_unreachable", unreachable()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ping_output(fixture(c.name)), c.expected) << c.name;
  }
}

TEST(PingParser, StandardErrorIsRead) {
  // The platform runner merges the streams; a capture with them apart reads the same.
  PingCapture split = fixture("unknown_host");
  PingCapture merged{split.out + split.err, "", split.exit_code};
  EXPECT_EQ(parse_ping_output(split), parse_ping_output(merged));
}

struct SampleCase {
  const char* what;
  std::uint32_t exit_code;
  std::string out;
  PingOutcome expected;
};

TEST(PingParser, SampleOutputs) {
  const SampleCase cases[] = {
      {"unreachable reply with exit 0", 0, "Reply from 192.0.2.1: Destination host unreachable.",
       unreachable()},
      {"request timed out", 1, "Request timed out.", timed_out()},
      {"empty output with exit 1", 1, "", unreachable()},
      {"windows summary", 0, "Minimum = 11ms, Maximum = 13ms, Average = 12ms", latency(12)},
      {"reply line below 1 ms", 0, "bytes=32 time<1ms TTL=128", latency(1)},
      {"rtt line, half rounds up", 0, "rtt min/avg/max/mdev = 10.123/12.5/14.0/1.2 ms",
       latency(13)},
      {"rtt line wins over a reply line", 0,
       "64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=3.4 ms\n"
       "rtt min/avg/max/mdev = 1.0/7.6/9.0/0.1 ms",
       latency(8)},
      {"time with blank", 0, "time 12 ms", latency(12)},
      {"below a half rounds down", 0, "time=2.49ms", latency(2)},
      // A Chinese Windows output in its own code page: after the lossy decoding only ASCII
      // remains readable, and the last "=Nms" gives the value.
      {"localised words", 0,
       "\xc0\xb4\xd7\xd4 192.0.2.1 \xb5\xc4\xbb\xd8\xb8\xb4: \xd7\xd6\xbd\xda=32 "
       "\xca\xb1\xbc\xe4=3ms TTL=64\r\n\xc6\xbd\xbe\xf9 =7ms",
       latency(7)},
      {"upper-case unit", 0, "12MS", no_latency()},
      {"no number at all", 0, "Reply from 192.0.2.1", no_latency()},
      {"upper-case timeout phrase", 0, "REQUEST TIMED OUT", timed_out()},
      {"100% loss with exit 0", 0, "Packets: Sent = 1, Received = 0, Lost = 1 (100% loss)",
       timed_out()},
      {"0% loss", 0, "Lost = 0 (0% loss), time=5ms", latency(5)},
      {"latency beyond 32 bits", 0, "time=99999999999ms", latency(4294967295u)},
      {"latency beyond a double", 0, "time=" + std::string(400, '9') + "ms", latency(4294967295u)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ping_output({c.out, "", c.exit_code}), c.expected) << c.what;
  }
}

TEST(PingParser, PhraseTest) {
  const std::string_view phrases[] = {"timed out", "100% loss"};
  struct {
    const char* text;
    bool found;
  } cases[] = {
      {"Request TIMED OUT.", true},
      {"timed outs", true},  // plain substring
      {"(100% LOSS)", true},
      {"tim ed out", false},
      {"\xef\xbc\xb4imed out", false},  // a full-width T is not folded
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_any_phrase(c.text, phrases), c.found) << c.text;
  }
}

TEST(PingParser, LossyDecoding) {
  const std::string r = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe4\xbd", r},                   // truncated sequence: one replacement
      {"\xe4\xbd\xa0", "\xe4\xbd\xa0"},  // 你
      {"\xed\xa0\x80", r + r + r},       // a surrogate is no character
      {"\xc0\xaf", r + r},               // overlong form
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(PingHost, HostCheck) {
  struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},
      {"192.0.2.9", true},
      {"::1", true},
      {"2001:db8::7", true},
      {"localhost", true},
      {"node-1.example", true},
      {"node.example.", true},
      {"xn--fiqs8s.example", true},
      {std::string(63, 'a') + ".example", true},
      {"", false},
      {"-c", false},
      {"-w3000", false},
      {"--", false},
      {"-node.example", false},
      {"node-.example", false},
      {" 127.0.0.1", false},
      {"127.0.0.1 ", false},
      {"127.0.0.1\n", false},
      {"a b", false},
      {"a..b", false},
      {".", false},
      {"host;id", false},
      {"$(id)", false},
      {"a_b.example", false},
      {"\xe4\xb8\xad.example", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(127, 'a') + "." + std::string(126, 'b'), false},  // 254 characters
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_ping_host(c.host), c.valid) << c.host;
}

TEST(PingHost, RefusedHostRunsNothing) {
  // A command that would fail loudly if it ran: the check comes first.
  PingCommand never{"/nonexistent/ping", {}};
  EXPECT_EQ(ping_with(never, "-f", std::chrono::seconds(1)),
            (PingOutcome{false, std::nullopt, "测速：执行 ping 命令失败（-f）", false}));
}

TEST(PingHost, CommandLine) {
  PingCommand c = resolve_ping_exe("192.0.2.9");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-c", "1", "-W", "3", "--", "192.0.2.9"}));
  EXPECT_EQ(c.program,
            std::filesystem::is_regular_file("/usr/bin/ping") ? "/usr/bin/ping" : "ping");
}

TEST(PingHost, ResultRecord) {
  EXPECT_EQ(to_ping_result(latency(12)).to_json().dump(), R"({"success":true,"ping":12})");
  EXPECT_EQ(to_ping_result(timed_out()).to_json().dump(),
            R"({"success":false,"ping":null,"error":"测速超时","timeout":true})");
}

}  // namespace
}  // namespace zul
