// The NAT state: address classes, the public-address update, the NAT-test clock and the own-
// address checks.
#include "engine/nat/nat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace wexo {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Malformed text throws, so a typo in a table fails the test instead of checking some other
// address.
Ipv4 v4(const char* s) {
  return asio::ip::make_address_v4(s);
}
Ipv6 v6(const char* s) {
  return asio::ip::make_address_v6(s);
}

TEST(NatAddressClasses, Ipv4Global) {
  struct Case {
    const char* ip;
    bool global;
  };
  for (const auto& c : std::vector<Case>{
           {"0.1.2.3", false},        {"10.0.0.1", false},      {"127.0.0.1", false},
           {"100.63.255.255", true},  {"100.64.0.1", false},    {"100.127.255.255", false},
           {"100.128.0.0", true},     {"172.15.255.255", true}, {"172.16.0.1", false},
           {"172.31.255.255", false}, {"172.32.0.0", true},     {"192.168.1.1", false},
           {"169.254.1.1", false},    {"192.0.0.8", false},     {"192.0.0.9", true},
           {"192.0.0.10", true},      {"192.0.0.11", false},    {"192.0.2.1", false},
           {"198.51.100.7", false},   {"203.0.113.1", false},   {"198.18.0.1", false},
           {"198.19.255.255", false}, {"198.20.0.1", true},     {"224.0.0.1", true},
           {"239.255.255.255", true}, {"240.0.0.1", false},     {"255.255.255.255", false},
           {"8.8.8.8", true},         {"61.120.5.7", true},     {"192.0.1.1", true},
       }) {
    EXPECT_EQ(is_ipv4_global(v4(c.ip)), c.global) << c.ip;
  }
}

TEST(NatAddressClasses, PublicRangeOverride) {
  auto net = parse_ipv4_net("203.0.113.0/24");
  ASSERT_TRUE(net);
  const AddressPolicy policy{*net};
  EXPECT_TRUE(is_ipv4_global(v4("203.0.113.1"), policy));
  EXPECT_FALSE(is_ipv4_global(v4("203.0.113.1")));
  EXPECT_FALSE(is_ipv4_global(v4("192.0.2.1"), policy));
  EXPECT_TRUE(is_ipv4_global(v4("8.8.8.8"), policy));
  // In turn: no prefix length, a length over 32, no address, an empty length, and a length with
  // trailing text that must not be read as 2.
  for (const char* bad : {"203.0.113.0", "203.0.113.0/33", "x/24", "203.0.113.0/", "1.2.3.4/2x"}) {
    EXPECT_FALSE(parse_ipv4_net(bad)) << bad;
  }
  // Length 0 has to match every address. It is an edge case for mask code, because shifting a
  // 32-bit value by 32 is undefined in C++.
  auto all = parse_ipv4_net("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->contains(v4("10.1.1.1")));
}

TEST(NatAddressClasses, Ipv6Global) {
  struct Case {
    const char* ip;
    bool global;
  };
  // The 2001: rows probe exceptions inside a larger non-global block: 2001:20:: to 2001:2f:: is
  // global, 2001:30:: is not, and 2001:200:: lies past the block's end. Likewise febf:: is the
  // last of the link-local range, so fec0:: counts as global, and 100:0:0:1:: is just outside
  // 100::/64.
  for (const auto& c : std::vector<Case>{
           {"::", false},           {"::1", false},           {"::ffff:1.2.3.4", false},
           {"64:ff9b:1::1", false}, {"64:ff9b::1", true},     {"100::1", false},
           {"100:0:0:1::1", true},  {"2001::1", false},       {"2001:1::1", true},
           {"2001:1::2", true},     {"2001:1::3", false},     {"2001:3::1", true},
           {"2001:4:112::1", true}, {"2001:4:113::1", false}, {"2001:20::1", true},
           {"2001:2f::1", true},    {"2001:30::1", false},    {"2001:200::1", true},
           {"2001:db8::1", false},  {"fc00::1", false},       {"fdff::1", false},
           {"fe80::1", false},      {"febf::1", false},       {"fec0::1", true},
           {"ff02::1", true},       {"2400:cb00::1", true},
       }) {
    EXPECT_EQ(is_ipv6_global(v6(c.ip)), c.global) << c.ip;
  }
}

TEST(NatAddressClasses, NonPrivate) {
  struct Case {
    const char* ip;
    bool non_private;
  };
  for (const auto& c : std::vector<Case>{{"1.1.1.1", true},
                                         {"192.168.1.2", false},
                                         {"10.0.0.1", false},
                                         {"172.20.0.1", false},
                                         {"127.0.0.1", false},
                                         {"0.0.0.0", false},
                                         {"0.0.0.1", true},
                                         {"224.0.0.1", false},
                                         {"255.255.255.255", false},
                                         {"100.64.0.1", true},
                                         {"203.0.113.5", true}}) {
    EXPECT_EQ(is_ipv4_non_private(v4(c.ip)), c.non_private) << c.ip;
  }
}

// The length of ports decides which indexes an update may write; a slot holding 0 has no known
// port yet.
NatInfo info_with(std::vector<Ipv4> ips, std::vector<std::uint16_t> ports) {
  NatInfo n;
  n.public_ips = std::move(ips);
  n.public_ports = std::move(ports);
  return n;
}

TEST(NatInfoUpdateAddr, Table) {
  struct Case {
    const char* what;
    NatInfo before;
    std::size_t index;
    const char* ip;
    std::uint16_t port;
    // Expected return value: true when the address list or a port slot changed, false when the
    // report brought nothing new.
    bool changed;
    std::vector<Ipv4> ips_after;
    std::vector<std::uint16_t> ports_after;
  };
  const Ipv4 a = v4("61.120.5.7"), b = v4("8.8.4.4");
  for (const auto& c : std::vector<Case>{
           {"new port, new address",
            info_with({}, {0, 0}),
            1,
            "61.120.5.7",
            4000,
            true,
            {a},
            {0, 4000}},
           {"port 0: only the address part",
            info_with({}, {7, 0}),
            0,
            "61.120.5.7",
            0,
            true,
            {a},
            {7, 0}},
           {"known address, same port",
            info_with({a}, {4000}),
            0,
            "61.120.5.7",
            4000,
            false,
            {a},
            {4000}},
           {"known address, new port",
            info_with({a}, {4000}),
            0,
            "61.120.5.7",
            4001,
            true,
            {a},
            {4001}},
           {"new address, same port",
            info_with({a}, {4000}),
            0,
            "8.8.4.4",
            4000,
            true,
            {a, b},
            {4000}},
           {"index beyond the ports",
            info_with({a}, {4000}),
            3,
            "61.120.5.7",
            9,
            false,
            {a},
            {4000}},
           {"private address, port kept",
            info_with({}, {0}),
            0,
            "10.0.0.1",
            5000,
            true,
            {},
            {5000}},
           {"private address, port 0", info_with({}, {0}), 0, "10.0.0.1", 0, false, {}, {0}},
           {"documentation range is not public",
            info_with({}, {0}),
            0,
            "203.0.113.9",
            0,
            false,
            {},
            {0}},
       }) {
    // The update edits its argument in place, so each row works on a copy of its starting state.
    NatInfo n = c.before;
    EXPECT_EQ(nat_info_update_addr(n, c.index, v4(c.ip), c.port), c.changed) << c.what;
    EXPECT_EQ(n.public_ips, c.ips_after) << c.what;
    EXPECT_EQ(n.public_ports, c.ports_after) << c.what;
  }
  // With the test-only range the documentation block counts as public.
  NatInfo n = info_with({}, {0});
  AddressPolicy policy{*parse_ipv4_net("203.0.113.0/24")};
  EXPECT_TRUE(nat_info_update_addr(n, 0, v4("203.0.113.9"), 0, policy));
  EXPECT_EQ(n.public_ips, std::vector<Ipv4>{v4("203.0.113.9")});
}

// A clock the tests move by hand. The time sits behind a shared pointer, so a NatTest that already
// holds the clock function sees later set and advance calls; it is atomic because two threads may
// read it at once.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  void set(std::chrono::nanoseconds t) { ns->store(t.count()); }
  void advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
  MonoClock clock() const {
    // Capturing the pointer rather than this keeps the returned function valid even if it outlives
    // the FakeClock.
    auto p = ns;
    return [p] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*p)); };
  }
};

// Builds a NatTest with UDP ports 40000 and 40001, hence two public port slots, and TCP port
// 50000.
NatTest make_nat(FakeClock& clock, std::optional<Ipv4> local = v4("192.0.2.2"),
                 std::optional<Ipv6> ipv6 = std::nullopt) {
  return nat_test_new({"127.0.0.1:3478"}, local, ipv6, {40000, 40001}, 50000, false,
                      PunchModel::All, {{}, clock.clock()});
}

TEST(NatTestCanUpdate, FirstAtOnceThenTenSecondGaps) {
  FakeClock clock;
  clock.set(1000s);
  NatTest t = make_nat(clock);
  // The clone shares the time of the last granted test with t, so a grant through either one holds
  // back the other.
  NatTest copy = nat_test_clone(t);
  EXPECT_TRUE(t.nat_test_can_update());
  clock.advance(9s);
  EXPECT_FALSE(copy.nat_test_can_update());
  clock.advance(1s);  // exactly 10 s counts as too soon
  EXPECT_FALSE(t.nat_test_can_update());
  // Now 10.5 s after the grant at 1000 s. The refusals at 1009 s and 1010 s must not have moved
  // the stamp, or this call would be refused too.
  clock.advance(500ms);
  EXPECT_TRUE(copy.nat_test_can_update());
  EXPECT_FALSE(t.nat_test_can_update());
}

TEST(NatTestCanUpdate, YoungClockCannotGoBack) {
  FakeClock clock;
  clock.set(30s);
  NatTest t = make_nat(clock);
  // At 1000 s a new NatTest is granted its first test at once, but with the clock at only 30 s it
  // is refused. 10 s plus 1 ns is the smallest wait past the gap, as exactly 10 s is still too
  // soon.
  EXPECT_FALSE(t.nat_test_can_update());
  clock.advance(10s + 1ns);
  EXPECT_TRUE(t.nat_test_can_update());
}

TEST(NatTestCanUpdate, TwoThreadsOneWinner) {
  for (int round = 0; round < 100; ++round) {
    FakeClock clock;
    clock.set(1000s);
    NatTest t = make_nat(clock);
    std::atomic<int> wins{0};
    // The barrier lets both threads go together so that they compete for the same grant. Checking
    // the gap and storing the new time must be one atomic step, or both could see the old time and
    // win; many rounds give such a race a chance to show.
    std::barrier start(2);
    auto run = [&](NatTest n) {
      start.arrive_and_wait();
      if (n.nat_test_can_update()) ++wins;
    };
    std::thread a(run, nat_test_clone(t)), b(run, nat_test_clone(t));
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << round;
  }
}

TEST(NatTestNew, CleansLocalAddresses) {
  FakeClock clock;
  clock.set(1000s);
  struct Case {
    std::optional<Ipv4> local;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{v4("127.0.0.1"), false},
                                         {v4("0.0.0.0"), false},
                                         {v4("224.0.0.5"), false},
                                         {v4("255.255.255.255"), false},
                                         {v4("192.0.2.2"), true}}) {
    NatTest t = make_nat(clock, c.local);
    EXPECT_EQ(t.nat_info_snapshot().local_ipv4.has_value(), c.kept) << c.local->to_string();
    EXPECT_EQ(t.is_local_udp(SocketAddr(*c.local, 40000)), c.kept);
    // Matters for the dropped rows: losing the local address must not make loopback with our UDP
    // port count as our own endpoint. For the kept row the expression is false whatever the call
    // returns.
    EXPECT_FALSE(t.is_local_udp(SocketAddr(v4("127.0.0.1"), 40000)) && !c.kept);
  }
  for (const char* ip : {"ff02::1", "::", "::1"}) {
    EXPECT_FALSE(make_nat(clock, std::nullopt, v6(ip)).nat_info_snapshot().ipv6) << ip;
  }
  EXPECT_TRUE(make_nat(clock, std::nullopt, v6("2400:cb00::1")).nat_info_snapshot().ipv6);
  const NatInfo n = make_nat(clock).nat_info_snapshot();
  // One slot per local UDP port, each 0 until a report fills it.
  EXPECT_EQ(n.public_ports, (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(n.nat_type, NatType::Cone);
  EXPECT_TRUE(n.public_ips.empty());
}

TEST(NatTestLocal, OwnEndpoints) {
  FakeClock clock;
  NatTest t = make_nat(clock, v4("192.0.2.2"), v6("2400:cb00::1"));
  struct Case {
    const char* what;
    SocketAddr addr;
    // tcp and udp are the answers expected from is_local_tcp and is_local_udp; local_tcp and
    // local_udp are those from is_local_address with its flag true and false.
    bool tcp, udp, local_tcp, local_udp;
  };
  // The IPv6 rows separate the two kinds of check: is_local_address recognises our IPv6 address,
  // while is_local_tcp and is_local_udp return false for it. Port 40001 shows that the second UDP
  // port counts as well as the first.
  for (const auto& c : std::vector<Case>{
           {"udp port", SocketAddr(v4("192.0.2.2"), 40001), false, true, false, true},
           {"tcp port", SocketAddr(v4("192.0.2.2"), 50000), true, false, true, false},
           {"other port", SocketAddr(v4("192.0.2.2"), 1234), false, false, false, false},
           {"other host", SocketAddr(v4("192.0.2.3"), 40000), false, false, false, false},
           {"ipv6 udp", SocketAddr(v6("2400:cb00::1"), 40000), false, false, false, true},
           {"ipv6 tcp", SocketAddr(v6("2400:cb00::1"), 50000), false, false, true, false},
       }) {
    EXPECT_EQ(t.is_local_tcp(c.addr), c.tcp) << c.what;
    EXPECT_EQ(t.is_local_udp(c.addr), c.udp) << c.what;
    EXPECT_EQ(t.is_local_address(true, c.addr), c.local_tcp) << c.what;
    EXPECT_EQ(t.is_local_address(false, c.addr), c.local_udp) << c.what;
  }
}

TEST(NatTestReports, TcpReportNeverWritesPorts) {
  FakeClock clock;
  NatTest t = make_nat(clock);
  EXPECT_TRUE(t.nat_update_tcp_report(v4("61.120.5.7")));
  // The public TCP port has a field of its own, so setting it leaves the UDP slots at {0, 0}.
  t.update_public_tcp_port(443);
  NatInfo n = t.nat_info_snapshot();
  EXPECT_EQ(n.public_ports, (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(n.public_ips, std::vector<Ipv4>{v4("61.120.5.7")});
  EXPECT_EQ(n.public_tcp_port, 443);
  // The address is already known from the TCP report, so true here comes from slot 1 going from 0
  // to 4444.
  EXPECT_TRUE(t.nat_update_addr(1, v4("61.120.5.7"), 4444));
  EXPECT_EQ(t.nat_info_snapshot().public_ports, (std::vector<std::uint16_t>{0, 4444}));
}

TEST(NatInfoDebug, FieldOrder) {
  NatInfo n;
  n.public_ips = {v4("61.120.5.7")};
  n.public_ports = {40001, 0};
  n.public_port_range = 4;
  n.nat_type = NatType::Symmetric;
  n.local_ipv4 = v4("192.0.2.2");
  n.udp_ports = {1, 2};
  n.tcp_port = 3;
  // The whole text is compared, so renaming, moving or adding a printed field fails here. Fields
  // not set above show their defaults: ipv6 None, public_tcp_port 0 and punch_model All.
  EXPECT_EQ(debug_text(n),
            "NatInfo { public_ips: [61.120.5.7], public_ports: [40001, 0], public_port_range: 4, "
            "nat_type: Symmetric, local_ipv4: Some(192.0.2.2), ipv6: None, udp_ports: [1, 2], "
            "tcp_port: 3, public_tcp_port: 0, punch_model: All }");
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

TEST(NatAddressClasses, DefaultPolicyReachesNewNatTests) {
  const Ipv4 doc = boost::asio::ip::make_address_v4("203.0.113.9");
  // The default policy is shared by the whole process and taken up when a NatTest is created, so
  // it has to be set before with is built.
  set_default_address_policy({*parse_ipv4_net("203.0.113.0/24")});
  NatTest with = nat_test_new({}, std::nullopt, std::nullopt, {1}, 2, true, PunchModel::All);
  // Resetting before the updates run shows that with keeps the policy it was built under. It also
  // stops later tests in this process from treating the documentation block as public.
  set_default_address_policy({});
  NatTest without = nat_test_new({}, std::nullopt, std::nullopt, {1}, 2, true, PunchModel::All);
  EXPECT_TRUE(with.nat_update_addr(0, doc, 5));
  EXPECT_EQ(with.nat_info_snapshot().public_ips, std::vector<Ipv4>{doc});
  EXPECT_TRUE(without.nat_update_addr(0, doc, 5));  // the port changed
  EXPECT_TRUE(without.nat_info_snapshot().public_ips.empty());
}

}  // namespace
}  // namespace wexo
