// Address requests, the status report and the NAT re-test under a recording schedule.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <deque>

#include "engine/nat/upkeep.h"
#include "engine/util/log.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
Ipv4 v4(const char* s) {
  return asio::ip::make_address_v4(s);
}

// Stands in for the engine's scheduler: delays are only recorded and tasks wait in `queue` until
// run() is called, so hours of pacing pass without sleeping. The function returned by schedule()
// holds `this`, so the object must stay in place while a task chain can still use it.
struct RecordingSchedule {
  std::vector<std::chrono::nanoseconds> delays;
  std::deque<std::function<void()>> queue;
  std::size_t refuse_after = 1000;
  UpkeepSchedule schedule() {
    return [this](std::chrono::nanoseconds d, std::function<void()> t) {
      // A refused request is not recorded. With `refuse_after` at 2, two delays are kept, the
      // third call returns false and its task is dropped.
      if (delays.size() >= refuse_after) return false;
      delays.push_back(d);
      queue.push_back(std::move(t));
      return true;
    };
  }
  void run(std::size_t n) {
    // The bound `n` is what ends the loop for tasks that queue their own successor. Each task is
    // taken out of the queue before it runs, so its successor lands behind whatever is still
    // waiting.
    for (std::size_t k = 0; k < n && !queue.empty(); ++k) {
      auto t = std::move(queue.front());
      queue.pop_front();
      t();
    }
  }
};

// Adds a ring buffer to the logger of one target for the lifetime of the object. The destructor
// removes the last sink in the list, so captures on the same target must end in reverse order of
// creation. The info level stays set afterwards.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  std::shared_ptr<spdlog::logger> logger;
  explicit LogCapture(const char* target) : logger(log::target(target)) {
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);
  }
  ~LogCapture() { logger->sinks().pop_back(); }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const auto& l : sink->last_formatted()) n += l.find(text) != std::string::npos;
    return n;
  }
};

NatInfo nat_with(std::vector<std::uint16_t> ports, std::vector<Ipv4> ips, NatType t) {
  NatInfo n;
  n.public_ports = std::move(ports);
  n.public_ips = std::move(ips);
  n.nat_type = t;
  return n;
}

// The first two rows poll at 3 s, one with a public port of 0 (even though the asked socket 1 has
// port 5000), one without a public address. A symmetric NAT gives 600 s. Otherwise the last socket
// waits 19 s and an earlier one 9 s, so index 0 gives 19 s when it is alone and 9 s when there are
// two.
TEST(AddrRequest, Delays) {
  const Ipv4 a = v4("61.120.5.7");
  struct Case {
    NatInfo nat;
    std::size_t index, v4_count;
    std::chrono::seconds delay;
  };
  for (const auto& c : std::vector<Case>{
           {nat_with({0, 5000}, {a}, NatType::Cone), 1, 2, 3s},
           {nat_with({5000}, {}, NatType::Cone), 0, 1, 3s},
           {nat_with({5000}, {a}, NatType::Symmetric), 0, 1, 600s},
           {nat_with({5000}, {a}, NatType::Cone), 0, 1, 19s},
           {nat_with({5000, 5001}, {a}, NatType::Cone), 0, 2, 9s},
           {nat_with({5000, 5001}, {a}, NatType::Cone), 1, 2, 19s},
       }) {
    EXPECT_EQ(addr_request_delay(c.nat, c.index, c.v4_count), c.delay);
  }
}

// The port callbacks capture `this` and read `connected` at each call, so a test can switch the
// connection while the chain runs. The fixture must not be moved or destroyed before the last
// run().
struct AddrFixture {
  RecordingSchedule sched;
  bool connected = true;
  std::vector<std::pair<std::size_t, SocketAddr>> sent;
  std::shared_ptr<AddrRequestPorts> ports = std::make_shared<AddrRequestPorts>();
  explicit AddrFixture(std::size_t v4_count) {
    ports->connected = [this] { return connected; };
    ports->main_v4_count = [v4_count] { return v4_count; };
    ports->send_udp_by_index = [this](std::size_t i, const SocketAddr& to,
                                      std::span<const std::uint8_t> b) -> Status {
      EXPECT_EQ(b.size(), 28u);
      sent.emplace_back(i, to);
      return {};
    };
    ports->schedule = sched.schedule();
  }
};

// start_addr_request performs one step at once, so two runs leave three delays. The socket index
// advances while disconnected too: steps 0, 1 and 2 use sockets 0, 1 and 0, which is why the first
// packet sent, in run 3, leaves from socket 1.
TEST(AddrRequest, PacesAndAlternatesSockets) {
  AddrFixture f(2);
  NatTest nat = nat_test_new({"127.0.0.1:3478"}, std::nullopt, std::nullopt, {40000, 40001}, 50000,
                             true, PunchModel::All);
  f.connected = false;
  start_addr_request(f.ports, nat);
  f.sched.run(2);
  EXPECT_TRUE(f.sent.empty());  // not connected: nothing sent, the 3 s pace goes on
  EXPECT_EQ(f.sched.delays, (std::vector<std::chrono::nanoseconds>{3s, 3s, 3s}));
  f.connected = true;
  // The running chain sees these updates. Both sockets need a public port, since one port of 0
  // keeps the pace at 3 s; with both known it becomes 19 s after socket 1 and 9 s after socket 0.
  nat.nat_update_addr(0, v4("61.120.5.7"), 5000);
  nat.nat_update_addr(1, v4("61.120.5.7"), 5001);
  f.sched.run(4);
  ASSERT_EQ(f.sent.size(), 4u);
  EXPECT_EQ(f.sent[0].first, 1u);  // run 3
  EXPECT_EQ(f.sent[1].first, 0u);
  EXPECT_EQ(f.sent[0].second, SocketAddr(v4("127.0.0.1"), 3478));
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(f.sched.delays.begin() + 3, f.sched.delays.end()),
            (std::vector<std::chrono::nanoseconds>{19s, 9s, 19s, 9s}));
}

// An empty list does not end the chain: the step at start and the ten runs each schedule a
// successor, giving 11 delays, while the warning appears only for the first of them.
TEST(AddrRequest, EmptyStunListLoggedOnce) {
  LogCapture cap("wexo::handle::maintain::addr_request");
  AddrFixture f(1);
  NatTest nat = nat_test_new({}, std::nullopt, std::nullopt, {40000}, 50000, true, PunchModel::All);
  start_addr_request(f.ports, nat);
  f.sched.run(10);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(cap.count("stun server list is empty"), 1u);
  EXPECT_EQ(f.sched.delays.size(), 11u);
}

// Three packets go out for two accepted delays: one at start, one in each of the two runs. The
// third step sends first and is then refused a successor, so the remaining runs find an empty
// queue.
TEST(AddrRequest, RefusalEndsTheChain) {
  LogCapture cap("wexo::handle::maintain::addr_request");
  AddrFixture f(1);
  f.sched.refuse_after = 2;
  NatTest nat = nat_test_new({"127.0.0.1:3478"}, std::nullopt, std::nullopt, {40000}, 50000, true,
                             PunchModel::All);
  start_addr_request(f.ports, nat);
  f.sched.run(10);
  EXPECT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(cap.count("定时任务停止"), 1u);
}

// Unlike the address request, starting sends nothing: it only schedules the first look after 60 s,
// and later looks follow at 600 s. The callbacks hold references to the locals, so edits to `view`
// between runs are what the next report reads.
TEST(UpStatus, ReportsOnlyWithDirectRoutes) {
  RecordingSchedule sched;
  UpStatusView view;
  view.connected = true;
  view.virtual_ip = v4("10.26.0.2");
  view.virtual_gateway = v4("10.26.0.1");
  std::vector<std::vector<std::uint8_t>> sent;
  auto ports = std::make_shared<UpStatusPorts>();
  ports->view = [&] { return view; };
  ports->send_to_server = [&](std::span<const std::uint8_t> b) -> Status {
    sent.emplace_back(b.begin(), b.end());
    return {};
  };
  ports->schedule = sched.schedule();
  start_up_status(ports);
  EXPECT_EQ(sched.delays, std::vector<std::chrono::nanoseconds>{60s});
  sched.run(1);
  EXPECT_TRUE(sent.empty());  // no direct route: no report
  view.direct_peers = {v4("10.26.0.5"), v4("10.26.0.7")};
  view.sub_sockets_empty = false;
  view.up_stream = 1234;
  sched.run(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sched.delays, (std::vector<std::chrono::nanoseconds>{60s, 600s, 600s}));
  const auto& p = sent[0];
  // After four fixed bytes the header carries the virtual IP as source and the gateway as
  // destination. The body is checked in PacketFields.
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 12),
            (std::vector<std::uint8_t>{0x42, 0x01, 0x09, 0xFF, 10, 26, 0, 2, 10, 26, 0, 1}));
  view.connected = false;
  sched.run(1);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(UpStatus, PacketFields) {
  UpStatusView v;
  v.virtual_ip = v4("10.26.0.2");
  v.direct_peers = {v4("10.26.0.5")};
  v.up_stream = 7;
  v.down_stream = 9;
  for (bool empty : {true, false}) {
    v.sub_sockets_empty = empty;
    auto p = up_status_packet(v);
    ASSERT_TRUE(p);
    // fixed32 source, one RouteItem, the two totals and the NAT type (absent when 0).
    std::vector<std::uint8_t> want = {0x0D, 2, 0,  26, 10,   0x12, 5,    0x0D,
                                      5,    0, 26, 10, 0x18, 7,    0x20, 9};
    if (empty) want.insert(want.end(), {0x28, 1});
    EXPECT_EQ(std::vector<std::uint8_t>(p->begin() + 12, p->end()), want) << empty;
  }
}

// The call to nat_test_can_update() uses up the current turn, so a re-test started right after it
// finds the moment too early and neither switches the mode nor logs an end. The 600 s follow-up is
// still scheduled.
TEST(NatRetest, TooSoonDoesNothingAndStopJoins) {
  LogCapture cap("wexo::handle::maintain::re_nat_type");
  auto threads = std::make_shared<NatRetestThreads>();
  NatTest nat = nat_test_new({"127.0.0.1:9"}, std::nullopt, std::nullopt, {40000}, 50000, true,
                             PunchModel::All);
  ASSERT_TRUE(nat.nat_test_can_update());  // as the start-up test does
  // Atomic because the callback may run on a re-test thread. The counts are read after stop(),
  // when no such thread is left to change them.
  std::atomic<int> switches{0};
  auto ports = std::make_shared<NatRetestPorts>();
  ports->discover_ipv4 = [] { return std::optional<Ipv4>(); };
  ports->discover_ipv6 = [] { return std::optional<Ipv6>(); };
  ports->switch_nat_mode = [&](bool) -> Status {
    ++switches;
    return {};
  };
  RecordingSchedule sched;
  re_nat_type_start(threads, nat, ports, sched.schedule());
  threads->stop();
  EXPECT_EQ(sched.delays, std::vector<std::chrono::nanoseconds>{600s});
  EXPECT_EQ(cap.count("刷新nat结束"), 0u);
  EXPECT_EQ(switches, 0);
  // After the stop the chain ends and no thread starts.
  sched.run(1);
  EXPECT_EQ(sched.delays.size(), 1u);
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

TEST(UpkeepSchedule, RunsOnTheEngineScheduler) {
  std::shared_ptr<StopManager> sm = StopManager::create(nullptr);
  Scheduler sched = *scheduler_start(sm);
  auto schedule = upkeep_schedule(sched);
  std::atomic<int> runs{0};
  // The task holds itself, the counter and the schedule by reference, so even a copy queued in the
  // scheduler needs these locals alive. It stops asking for a successor when `runs` reaches 3.
  std::function<void()> again = [&] {
    if (++runs < 3) schedule(std::chrono::milliseconds(1), again);
  };
  ASSERT_TRUE(schedule(std::chrono::milliseconds(1), again));
  // Polls for up to 200 times 5 ms, about one second, and leaves early once the third run is seen.
  for (int i = 0; i < 200 && runs < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, 3);
  sm->stop();
  ASSERT_TRUE(sm->wait_timeout(2s));  // the scheduler thread is gone before the locals go
  // A stopped scheduler answers false, the same refusal RecordingSchedule imitates with
  // `refuse_after`.
  EXPECT_FALSE(schedule(std::chrono::milliseconds(1), [] {}));
}

}  // namespace
}  // namespace wexo
