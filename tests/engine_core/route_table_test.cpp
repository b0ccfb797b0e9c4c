/*
 * Pins down how the route table orders, refuses, looks up and ages the routes of a peer. The first
 * tests are tables of cases: each builds a small table, applies one operation and compares the rt
 * values in list order, so a wrong position fails as surely as a wrong route. The idle test drives
 * a fake clock. The last test replays random adds and removals on the table and on Model, and
 * compares both after each step. Metric 1 is a direct route throughout, and a higher metric a
 * relayed one.
 */
#include "engine/channel/route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace wexo {
namespace {

using namespace std::chrono_literals;

// make_address throws on malformed text, so a mistyped literal fails the test instead of becoming
// some other address.
SocketAddr addr(const char* ip, std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}
// Protocol and address are fixed, so routes made here differ by index, metric and rt alone.
Route route(std::uint64_t index, std::uint8_t metric, std::int64_t rt) {
  return Route{ConnectProtocol::UDP, index, addr("192.0.2.1", 1000), metric, rt};
}
constexpr std::uint32_t kPeer = 0xC6336405;  // 198.51.100.5

// Returns the rt values in the table's own order, which lets one comparison check both content and
// order. A peer without an entry gives an empty vector.
std::vector<std::int64_t> rts(const RouteTable& t, std::uint32_t ip) {
  std::vector<std::int64_t> out;
  for (auto& [i, list] : t.all_routes())
    if (i == ip)
      for (auto& r : list) out.push_back(r.rt);
  return out;
}

// Each case seeds one peer, adds one route, then checks the returned flag and the list that
// results. A refused add must leave the list as it was.
TEST(RouteTable, AddRules) {
  struct Case {
    const char* name;
    UseChannelType type;
    bool first_latency;
    // Seeds go through add_route as well, so they are themselves subject to the rules under test.
    std::vector<Route> before;
    Route add;
    bool expect_ok;
    std::vector<std::int64_t> expect_rts;
  };
  // The last two cases show when sorting happens. Adding a new route with rt 5 to 10, 20 gives 10,
  // 20, 5, because a new route is appended after the sort. Updating index 1 from 20 to 3 gives 3,
  // 10, because an update sorts after the change.
  const std::vector<Case> cases = {
      {"p2p refuses relayed", UseChannelType::P2p, false, {}, route(0, 2, 10), false, {}},
      {"p2p takes direct", UseChannelType::P2p, false, {}, route(0, 1, 10), true, {10}},
      {"direct drops relayed",
       UseChannelType::All,
       false,
       {route(1, 2, 5), route(2, 3, 7)},
       route(0, 1, 50),
       true,
       {50}},
      {"direct keeps relayed with first_latency",
       UseChannelType::All,
       true,
       {route(1, 2, 5)},
       route(0, 1, 50),
       true,
       {5, 50}},
      {"relayed refused behind direct",
       UseChannelType::All,
       false,
       {route(0, 1, 5)},
       route(1, 2, 1),
       false,
       {5}},
      {"relayed appended with first_latency",
       UseChannelType::All,
       true,
       {route(0, 1, 5)},
       route(1, 2, 1),
       true,
       {5, 1}},
      {"new route stands last until re-sorted",
       UseChannelType::All,
       false,
       {route(0, 1, 10), route(1, 1, 20)},
       route(2, 1, 5),
       true,
       {10, 20, 5}},
      {"update re-sorts",
       UseChannelType::All,
       false,
       {route(0, 1, 10), route(1, 1, 20)},
       route(1, 1, 3),
       true,
       {3, 10}},
  };
  for (const auto& c : cases) {
    RouteTable t(1, c.type, c.first_latency);
    for (const auto& r : c.before) t.add_route(kPeer, r);
    EXPECT_EQ(t.add_route(kPeer, c.add), c.expect_ok) << c.name;
    EXPECT_EQ(rts(t, kPeer), c.expect_rts) << c.name;
  }
}

// The add reports success for a key that is already there but stores nothing: the measured 30 must
// survive an add that carries kRtUnmeasured.
TEST(RouteTable, AddIfAbsentLeavesExistingKeyAlone) {
  RouteTable t(1, UseChannelType::All, false);
  ASSERT_TRUE(t.add_route(kPeer, route(0, 1, 30)));
  EXPECT_TRUE(t.add_route_if_absent(kPeer, route(0, 1, kRtUnmeasured)));
  EXPECT_EQ(t.first_route(kPeer)->rt, 30);
}

// Without first_latency an unmeasured route is not handed out: n = 1 still yields the route with
// 30, and a list of unmeasured routes alone gives NotFound. With first_latency the unmeasured
// route is returned.
TEST(RouteTable, GetRouteById) {
  struct Case {
    bool first_latency;
    std::vector<Route> routes;
    std::size_t n;
    // nullopt means that the lookup must fail with NotFound.
    std::optional<std::int64_t> expect_rt;
  };
  const std::vector<Case> cases = {
      {false, {route(0, 1, 30), route(1, 1, kRtUnmeasured)}, 0, 30},
      {false, {route(0, 1, 30), route(1, 1, kRtUnmeasured)}, 1, 30},
      {false, {route(0, 1, kRtUnmeasured), route(1, 1, kRtUnmeasured)}, 0, std::nullopt},
      {true, {route(0, 1, kRtUnmeasured), route(1, 1, kRtUnmeasured)}, 1, kRtUnmeasured},
      {false, {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    RouteTable t(1, UseChannelType::All, c.first_latency);
    for (const auto& r : c.routes) t.add_route(kPeer, r);
    // Adding the front route again is an update, and an update sorts the whole list, while the
    // seeds alone would leave the newest route last. With no seeds a placeholder goes in and is
    // removed on the next line, so the lookup meets a peer that has lost its last route.
    t.add_route(kPeer, c.routes.empty() ? route(9, 1, 0) : c.routes.front());  // re-sort
    if (c.routes.empty()) t.remove_route(kPeer, route(9, 1, 0).key());
    auto got = t.get_route_by_id(kPeer, c.n);
    if (c.expect_rt) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->rt, *c.expect_rt);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "route not found");
      EXPECT_EQ(got.error().kind, ErrorKind::NotFound);
    }
  }
}

// The first constructor argument is the number of direct routes that counts as enough: with 2, one
// route is too few and the second suffices. After both removals all_routes() must be empty, so the
// peer's entry goes too, not just its routes.
TEST(RouteTable, RemovingLastRouteRemovesPeer) {
  RouteTable t(2, UseChannelType::All, false);
  t.add_route(kPeer, route(0, 1, 10));
  EXPECT_FALSE(t.has_enough_direct_routes(kPeer));
  t.add_route(kPeer, route(1, 1, 10));
  EXPECT_TRUE(t.has_enough_direct_routes(kPeer));
  t.remove_route(kPeer, route(0, 1, 10).key());
  t.remove_route(kPeer, route(1, 1, 10).key());
  EXPECT_FALSE(t.first_route(kPeer));
  EXPECT_TRUE(t.all_routes().empty());
}

// An empty table gives monostate, a route below the limit gives the time still to wait, and a
// route at the limit gives a timeout naming its peer.
TEST(RouteTable, NextIdleRoute) {
  RouteTable t(1, UseChannelType::All, false);
  auto now = std::chrono::steady_clock::now();
  // The clock reads `now` by reference, so the additions below move the table's time without
  // sleeping. It is set before add_route because the route's idle time counts from the add: 4 s
  // later, 6 s of the 10 s remain.
  t.set_clock_for_test([&] { return now; });
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.next_idle_route(10s)));
  t.add_route(kPeer, route(0, 1, 10));
  now += 4s;
  auto w = t.next_idle_route(10s);
  ASSERT_TRUE(std::holds_alternative<IdleWait>(w));
  EXPECT_EQ(std::get<IdleWait>(w).wait, 6s);
  // The read restarts the idle count at 4 s. The next 10 s then bring it exactly to the limit,
  // which already counts as a timeout.
  t.update_read_time(kPeer, route(0, 1, 10).key());
  now += 10s;
  auto to = t.next_idle_route(10s);
  ASSERT_TRUE(std::holds_alternative<IdleTimeout>(to));
  EXPECT_EQ(std::get<IdleTimeout>(to).ip, kPeer);
}

TEST(SameSocketAddr, Table) {
  struct Case {
    const char* a;
    std::uint16_t pa;
    const char* b;
    std::uint16_t pb;
    bool same;
  };
  const Case cases[] = {
      {"1.2.3.4", 5, "::ffff:1.2.3.4", 5, true},   {"1.2.3.4", 5, "::ffff:1.2.3.4", 6, false},
      {"2001:db8::1", 5, "2001:db8::2", 5, false}, {"1.2.3.4", 5, "::1.2.3.4", 5, true},
      {"1.2.3.4", 5, "1.2.3.4", 5, true},          {"1.2.3.4", 5, "1.2.3.5", 5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_socket_addr(addr(c.a, c.pa), addr(c.b, c.pb)), c.same) << c.a << " " << c.b;
}

// A slow, obvious model of the add rules, checked against the table on random operations.
struct Model {
  UseChannelType type;
  bool first_latency;
  std::map<std::uint32_t, std::vector<Route>> routes;

  // Returns what the table's add must return. A false result leaves the peer's routes untouched.
  bool add(std::uint32_t ip, Route r, bool only_if_absent) {
    // A P2p table takes direct routes alone, whatever it already holds.
    if (type == UseChannelType::P2p && r.metric != 1) return false;
    auto& list = routes[ip];
    // A known key must win before the metric check below. Otherwise a relayed route that is
    // already present would be reported as refused when a direct route stands ahead of it.
    if (only_if_absent)
      for (auto& e : list)
        if (e.key() == r.key()) return true;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The metric check comes before the key check, so it also hits the route's own entry: with
      // index 0 stored at metric 1, adding index 0 with metric 2 is refused unless first_latency
      // is set.
      if (list[i].metric < r.metric && !first_latency) return false;
      if (list[i].key() == r.key()) {
        if (only_if_absent) return true;
        list[i].metric = r.metric;
        list[i].rt = r.rt;
        // The sort must be stable: routes with equal rt keep their earlier order, and the
        // comparison with the table is position by position.
        std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.rt < b.rt; });
        return true;
      }
    }
    // An accepted direct route drives out the relayed ones unless latency comes first.
    if (r.metric == 1 && !first_latency) {
      std::vector<Route> kept;
      for (auto& e : list)
        if (e.metric == 1) kept.push_back(e);
      list = kept;
    }
    // Sorts before the append, so the new route stays last until a later add or update sorts the
    // list again.
    std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.rt < b.rt; });
    list.push_back(r);
    return true;
  }
  // An unknown peer or key changes nothing. The peer's entry goes with its last route.
  void remove(std::uint32_t ip, const RouteKey& k) {
    auto it = routes.find(ip);
    if (it == routes.end()) return;
    std::erase_if(it->second, [&](auto& e) { return e.key() == k; });
    if (it->second.empty()) routes.erase(it);
  }
};

TEST(RouteTable, MatchesReferenceOnRandomOperations) {
  // The fixed seed makes a failure repeat with the same build. The arguments of route() below draw
  // in an order the compiler chooses, so another compiler may see another sequence.
  std::mt19937 rng(12345);
  for (auto type : {UseChannelType::All, UseChannelType::P2p, UseChannelType::Relay}) {
    for (bool fl : {false, true}) {
      RouteTable t(2, type, fl);
      Model m{type, fl, {}};
      for (int step = 0; step < 3000; ++step) {
        // Three peers, four indexes and three metrics keep the space small, so repeated keys and
        // metric conflicts come up often.
        std::uint32_t ip = 1 + rng() % 3;
        Route r = route(rng() % 4, static_cast<std::uint8_t>(1 + rng() % 3),
                        (rng() % 5 == 0) ? kRtUnmeasured : static_cast<std::int64_t>(rng() % 50));
        // 0 removes, 1 adds if absent, 2 and 3 add or update.
        int op = rng() % 4;
        if (op == 0) {
          t.remove_route(ip, r.key());
          m.remove(ip, r.key());
        } else {
          bool absent = op == 1;
          bool got = absent ? t.add_route_if_absent(ip, r) : t.add_route(ip, r);
          ASSERT_EQ(got, m.add(ip, r, absent)) << "step " << step;
          // Keeps the model free of empty entries. After a refused P2p add for a new peer,
          // operator[] creates one right here and erase takes it out again.
          if (m.routes[ip].empty()) m.routes.erase(ip);
        }
        // Checks all three peers, not just the one touched, so a change that leaks into another
        // peer's list shows up at the step that caused it.
        for (std::uint32_t p = 1; p <= 3; ++p) {
          std::vector<Route> got;
          for (auto& [i, list] : t.all_routes())
            if (i == p) got = list;
          auto it = m.routes.find(p);
          std::vector<Route> want = it == m.routes.end() ? std::vector<Route>{} : it->second;
          ASSERT_EQ(got, want) << "step " << step << " peer " << p;
        }
      }
    }
  }
}

}  // namespace
}  // namespace wexo
