/*
 * Drives a traffic meter with a hand-set clock and checks how a peer's bytes move from the running
 * count into a bounded history of samples.
 */
#include "engine/channel/traffic.h"

#include <gtest/gtest.h>

namespace wexo {
namespace {

using namespace std::chrono_literals;

TrafficMeter::Clock::time_point g_now;
TrafficMeter::Clock::time_point fake_now() {
  return g_now;
}

TEST(TrafficMeter, SamplesCloseOnTheFirstPacketAfterASecond) {
  g_now = TrafficMeter::Clock::now();
  TrafficMeter m;
  m.set_clock_for_test(&fake_now);
  for (int i = 0; i < 3; ++i) m.add(1, 100);
  auto p = m.peer(1);
  EXPECT_EQ(p.total, 300u);
  EXPECT_EQ(p.current, 300u);
  EXPECT_TRUE(p.history.empty());
  g_now += 1200ms;
  m.add(1, 50);
  p = m.peer(1);
  EXPECT_EQ(p.history, (std::deque<std::uint64_t>{350}));
  EXPECT_EQ(p.current, 0u);
  // Steps of exactly one second each close a sample, so 102 have closed by the end but the history
  // keeps 100, with the newest at the back.
  for (int i = 0; i < 101; ++i) {
    g_now += 1s;
    m.add(1, static_cast<std::uint64_t>(i));
  }
  p = m.peer(1);
  EXPECT_EQ(p.history.size(), 100u);
  EXPECT_EQ(p.history.back(), 100u);
  m.add(2, 7);
  EXPECT_EQ(m.total(), m.peer(1).total + m.peer(2).total);
}

}  // namespace
}  // namespace wexo
