// The ping runner with real child processes: the system ping on loopback, a child that outlives
// the deadline, and a program that cannot start.
#include <gtest/gtest.h>

#include "src/peers/ping.h"

namespace zul {
namespace {

using namespace std::chrono_literals;

TEST(PingRun, LoopbackAnswers) {
  PingOutcome o = ping_host("127.0.0.1");
  EXPECT_TRUE(o.success) << o.error.value_or("");
  EXPECT_TRUE(o.ping.has_value());
  EXPECT_FALSE(o.timeout);
}

TEST(PingRun, DeadlineKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  PingOutcome o = ping_with({"sleep", {"10"}}, "127.0.0.1", 300ms);
  EXPECT_EQ(o, (PingOutcome{false, std::nullopt, "测速超时", true}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PingRun, ProgramCannotStart) {
  PingOutcome o = ping_with({"/nonexistent/ping", {"--", "127.0.0.1"}}, "127.0.0.1", 1s);
  EXPECT_EQ(o, (PingOutcome{false, std::nullopt, "测速：执行 ping 命令失败（127.0.0.1）", false}));
}

}  // namespace
}  // namespace zul
