// The punch plan under a recording transport: what goes where, in which order, with which
// pauses, compared against a slow reference on random NAT situations; and the spelled-out cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <variant>

#include "engine/nat/punch.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
Ipv4 v4(const char* s) {
  return asio::ip::make_address_v4(s);
}
Ipv6 v6(const char* s) {
  return asio::ip::make_address_v6(s);
}

// Equality compares all the fields, so both recorder and reference must leave the ones a kind does
// not use at their defaults.
struct Event {
  enum Kind { Send, TryAll, Connect, Pause } kind;
  std::size_t index = 0;
  SocketAddr to;
  int ms = 0;
  bool operator==(const Event&) const = default;
};

// Used only in failure messages, to show the two differing events.
std::string text(const Event& e) {
  switch (e.kind) {
    case Event::Send:
      return "send " + std::to_string(e.index) + " " + addr_text(e.to);
    case Event::TryAll:
      return "try_all " + addr_text(e.to);
    case Event::Connect:
      return "connect " + addr_text(e.to);
    case Event::Pause:
      return "pause " + std::to_string(e.ms);
  }
  return "";
}

// Notes each call in order and keeps no real time, so a thousand random jobs run without waiting.
// The test sets its public fields before the job to shape the sockets the plan sees.
struct RecordingIo : PunchIo {
  bool enough = false;
  std::size_t count = 1, v4count = 1;
  bool subs_empty = true;
  // The default 0 makes no send fail, because zero ports are filtered out before anything is sent.
  std::uint16_t failing_port = 0;  // sends to this port fail
  std::vector<Event> events;

  bool has_enough_direct_routes(Ipv4) override { return enough; }
  std::size_t main_socket_count() override { return count; }
  std::size_t main_v4_count() override { return v4count; }
  bool sub_sockets_empty() override { return subs_empty; }
  Status send_main(std::size_t i, const SocketAddr& to, std::span<const std::uint8_t>) override {
    // Recorded before the failure checks, so an attempt that fails still shows up in the list. The
    // reference logs in the same order.
    events.push_back({Event::Send, i, to});
    if (i >= count) return fail(Error::other("overflow"));
    if (to.port() == failing_port) return fail(Error::other("refused"));
    return {};
  }
  void try_send_all(std::span<const std::uint8_t>, const SocketAddr& to) override {
    events.push_back({Event::TryAll, 0, to});
  }
  void connect_tcp_punch(std::vector<std::uint8_t>, const SocketAddr& to) override {
    events.push_back({Event::Connect, 0, to});
  }
  void pause(std::chrono::milliseconds d) override {
    events.push_back({Event::Pause, 0, {}, static_cast<int>(d.count())});
  }
};

const VirtualNetwork kVnet{v4("255.255.255.0"), v4("10.26.0.0")};
// The own LAN: a peer's local address counts only inside it.
const Ipv4Net kLan{v4("192.0.2.0"), 24};

// Own side of a punch with a recorder attached. The budget hook reads the member at call time, so
// a test may change budget after construction; as it captures this, the setup must stay where it
// was built.
struct PunchSetup {
  std::shared_ptr<RecordingIo> io = std::make_shared<RecordingIo>();
  NatTest own =
      nat_test_new({}, v4("192.0.2.2"), v6("2400:cb00::2"), {40000}, 50000, false, PunchModel::All);
  std::size_t budget = 700;
  Punch punch;
  explicit PunchSetup(PunchModel model = PunchModel::All,
                      std::vector<std::uint16_t> own_ports = {40000},
                      std::optional<Ipv4> own_local = v4("192.0.2.2")) {
    own = nat_test_new({}, own_local, v6("2400:cb00::2"), own_ports, 50000, false, model);
    // Reversing takes the place of the random shuffle. The order is then predictable, and the
    // reference applies the same reversal to its port window.
    punch = punch_new(io, model, own, [] { return kVnet; }, nullptr,
                      {[this] { return budget; },
                       [](std::vector<std::uint16_t>& v) { std::reverse(v.begin(), v.end()); }});
    punch.local_networks = [] { return std::vector<Ipv4Net>{kLan}; };
  }
};

// The transport ignores the payload, so only the length of 12 matters, not the content.
const std::vector<std::uint8_t> kPacket(12, 0xAB);

// ---- the slow reference -------------------------------------------------------------------

struct Reference {
  // Borrowed, not copied: sockets, failing port, budget and models are read from the setup under
  // test. Only the cursors are kept separately, so that the two results can be compared.
  const PunchSetup& s;
  std::vector<Event> out;
  std::unordered_map<std::uint32_t, std::size_t> cursors;
  bool failed = false;

  // Fails on the same two conditions as RecordingIo::send_main and likewise logs first. Whether a
  // failure matters is left to the caller.
  bool send(std::size_t i, SocketAddr to) {
    out.push_back({Event::Send, i, to});
    return i < s.io->count && to.port() != s.io->failing_port;
  }
  void pause(int ms) { out.push_back({Event::Pause, 0, {}, ms}); }

  void connect(const SocketAddr& a) {
    const NatInfo own = s.own.nat_info_snapshot();
    if (a.port() == s.own.tcp_port) {
      if (a.address().is_v4() && own.local_ipv4 == a.address().to_v4()) return;
      if (a.address().is_v6() && own.ipv6 == a.address().to_v6()) return;
    }
    if (a.port() == 0 || a.address().is_unspecified()) return;
    out.push_back({Event::Connect, 0, a});
  }

  // Every (port, address) pair in order; the budget lets budget - 1 of them out.
  std::optional<std::size_t> batch(const std::vector<std::uint16_t>& ports,
                                   const std::vector<Ipv4>& addrs, std::size_t budget) {
    // The result is the number of ports used up, which the sweep adds to its cursor; nullopt means
    // a send failed. Without addresses nothing can be sent, yet all the ports count as used.
    if (ports.empty()) return 0;
    if (addrs.empty()) return ports.size();
    std::vector<SocketAddr> pairs;
    for (auto p : ports)
      for (auto a : addrs) pairs.emplace_back(a, p);
    // The budget is reached before the last pair goes out: 60 pairs on a budget of 60 give 59
    // sends.
    const std::size_t limit = budget == 0 ? pairs.size() : std::min(pairs.size(), budget - 1);
    for (std::size_t k = 0; k < limit; ++k) {
      // A failed send ends the batch at once, before its pause.
      if (!send(0, pairs[k])) return std::nullopt;
      pause(3);
    }
    // Counts only ports tried on every address. Budget 600 with two addresses sends 599 pairs and
    // returns 599 / 2 = 299, so the port that reached just one address is tried again next time.
    if (pairs.size() >= budget && budget != 0) return (budget - 1) / addrs.size();
    return ports.size();
  }

  // The order of the steps is part of the result, since events are compared by position: TCP
  // connects, UDP over IPv6, the local address, the known UDP ports, then the part that depends on
  // the NAT type.
  void run(Ipv4 ip, NatInfo nat, bool tcp, std::size_t count) {
    if (s.io->enough) return;
    auto global_outside = [](Ipv4 a) {
      const auto o = a.to_bytes();
      bool global =
          !(o[0] == 0 || o[0] == 10 || o[0] == 127 || (o[0] == 100 && (o[1] & 0xC0) == 64) ||
            (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) ||
            (o[0] == 169 && o[1] == 254) ||
            (o[0] == 192 && o[1] == 0 && o[2] == 0 && o[3] != 9 && o[3] != 10) ||
            (o[0] == 192 && o[1] == 0 && o[2] == 2) || (o[0] == 198 && o[1] == 51 && o[2] == 100) ||
            (o[0] == 203 && o[1] == 0 && o[2] == 113) || (o[0] == 198 && (o[1] & 0xFE) == 18) ||
            o[0] >= 240);
      // An address inside the virtual network would lead through the tunnel that the punch is
      // meant to build.
      return global && !kVnet.contains(a);
    };
    std::vector<Ipv4> ips;
    for (auto a : nat.public_ips)
      if (global_outside(a)) ips.push_back(a);
    // Zero entries stand for ports not learnt yet. Removing them moves later ports forward, so {0,
    // 5000} pairs 5000 with socket 0.
    std::vector<std::uint16_t> pports, uports;
    for (auto p : nat.public_ports)
      if (p) pports.push_back(p);
    for (auto p : nat.udp_ports)
      if (p) uports.push_back(p);
    auto local = nat.local_ipv4;
    if (local && (kVnet.contains(*local) || !kLan.contains(*local))) local.reset();
    // A protocol or address family is used only if both sides' models allow it.
    const auto o = punch_model_rights(s.punch.punch_model), q = punch_model_rights(nat.punch_model);
    const bool V4 = o.ipv4 && q.ipv4, V6 = o.ipv6 && q.ipv6;
    if (tcp && o.tcp && q.tcp) {
      if (V6 && nat.tcp_port && nat.ipv6) connect(SocketAddr(*nat.ipv6, nat.tcp_port));
      if (V4) {
        if (nat.tcp_port && local) connect(SocketAddr(*local, nat.tcp_port));
        // tcp_port may be 0 here; connect drops such targets, so no check is needed at this place.
        // The public TCP port is tried for cone peers only.
        for (auto a : ips) connect(SocketAddr(a, nat.tcp_port));
        if (nat.nat_type == NatType::Cone && nat.public_tcp_port)
          for (auto a : ips) connect(SocketAddr(a, nat.public_tcp_port));
      }
    }
    if (!(o.udp && q.udp)) return;
    const NatInfo own = s.own.nat_info_snapshot();
    auto own_port = [&](std::uint16_t p) {
      return std::count(own.udp_ports.begin(), own.udp_ports.end(), p) > 0;
    };
    if (V6 && !uports.empty() && nat.ipv6) {
      // Main sockets are numbered with IPv4 first, so IPv6 begins at v4count. The port follows the
      // overall index: with one IPv4 and one IPv6 socket and two ports, i = 1 takes the second
      // port.
      for (std::size_t i = s.io->v4count; i < s.io->count; ++i) {
        auto port = uports[i % uports.size()];
        // Skips a send that would land on one of this host's own sockets. The local IPv4 loop
        // below has the same guard.
        if (own_port(port) && own.ipv6 == nat.ipv6) continue;
        send(i, SocketAddr(*nat.ipv6, port));
      }
    }
    if (!V4) return;
    if (!uports.empty() && local) {
      for (std::size_t i = 0; i < s.io->v4count; ++i) {
        auto port = uports[i % uports.size()];
        if (own_port(port) && own.local_ipv4 == local) continue;
        send(i, SocketAddr(*local, port));
      }
    }
    // Every IPv4 socket tries all known UDP ports on all public addresses. Failures are ignored
    // here, as in the two loops above, so one unreachable target does not end the job.
    for (std::size_t i = 0; i < s.io->v4count; ++i)
      for (auto u : uports)
        for (auto a : ips) {
          send(i, SocketAddr(a, u));
          pause(3);
        }
    if (nat.nat_type == NatType::Symmetric) {
      std::size_t budget = s.budget;
      // From the third attempt on the sweep shrinks, with a floor of 60: count 10 and budget 799
      // give 1598 / 10 = 159.
      if (count > 2) budget = std::max<std::size_t>(60, 2 * budget / count);
      // Plain int, because f - g may go below zero and f + g above 65535; with 16-bit values both
      // would wrap. With no known port f is 0 and the window starts at 1.
      const int f = pports.empty() ? 0 : pports[0], g = nat.public_port_range;
      if (g < 180) {
        std::vector<std::uint16_t> window;
        for (int port = std::max(f > g ? f - g : 1, 1); port <= std::min(f + g, 65535); ++port)
          window.push_back(static_cast<std::uint16_t>(port));
        // Reordered before the cut to 60, so that the shuffle decides which ports of a wide window
        // survive.
        std::reverse(window.begin(), window.end());
        if (window.size() > 60) window.resize(60);
        // A failure in the window ends the job before the sweep, so the cursor keeps its old
        // value.
        if (!batch(window, ips, 60)) return void(failed = true);
      }
      const std::size_t c = cursors[ip.to_uint()];
      std::vector<std::uint16_t> slice;
      // The slice stops at the end of the 65535 shuffled ports and does not wrap within one job.
      for (std::size_t k = c; k < c + budget && k < 65535; ++k)
        slice.push_back((*s.punch.shuffled_ports)[k]);
      auto n = batch(slice, ips, budget);
      if (!n) return void(failed = true);
      // Reaching the end starts the next job at 0. From cursor 65300 with budget 300 and one
      // address only 235 ports are left; all go out and 65535 becomes 0.
      cursors[ip.to_uint()] = c + *n >= 65535 ? 0 : c + *n;
      return;
    }
    // Socket i goes with public port i, so the shorter of the two lists sets the number of pairs.
    const std::size_t n = std::min(s.io->v4count, pports.size());
    if (s.io->subs_empty) {
      for (std::size_t i = 0; i < n; ++i)
        for (auto a : ips) {
          if (!send(i, SocketAddr(a, pports[i]))) return void(failed = true);
          pause(2);
        }
    } else if (n >= 1) {
      // With sub sockets present, one try_all per address on the first public port replaces the
      // pairing. It returns no status, so this path cannot fail the job.
      for (auto a : ips) {
        out.push_back({Event::TryAll, 0, SocketAddr(a, pports[0])});
        pause(2);
      }
    }
  }
};

// Leans towards edge cases instead of spreading evenly: non-public addresses, repeated addresses,
// zero ports, and values equal to the own side's, so that the filters and the guards against
// sending to oneself are hit often.
NatInfo random_nat(std::mt19937& g) {
  const std::vector<const char*> pool = {"8.8.4.4",     "61.120.5.7", "1.1.1.1",  "10.0.0.5",
                                         "100.64.1.1",  "10.26.0.7",  "0.0.0.0",  "203.0.113.4",
                                         "192.168.1.2", "9.9.9.9",    "224.0.0.1"};
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(g); };
  NatInfo n;
  for (int k = pick(5); k > 0; --k) n.public_ips.push_back(v4(pool[pick(pool.size())]));
  auto ports = [&](int max) {
    std::vector<std::uint16_t> v;
    for (int k = pick(max); k > 0; --k)
      v.push_back(pick(4) == 0 ? 0
                               : static_cast<std::uint16_t>(pick(3) == 0 ? 40000 + pick(3)
                                                                         : 1 + pick(65535)));
    return v;
  };
  n.public_ports = ports(4);
  n.udp_ports = ports(3);
  // A third of the ranges go up to 399, which puts cases on both sides of the limit of 180.
  n.public_port_range = static_cast<std::uint16_t>(pick(3) == 0 ? pick(400) : pick(12));
  n.nat_type = pick(2) ? NatType::Cone : NatType::Symmetric;
  if (pick(2)) {
    const int k = pick(4);
    // In turn: inside the virtual network, the own address, a neighbour on the LAN, and an address
    // outside both.
    n.local_ipv4 = v4(k == 0   ? "10.26.0.9"
                      : k == 1 ? "192.0.2.2"
                      : k == 2 ? "192.0.2.77"
                               : "198.18.0.9");
  }
  if (pick(2)) n.ipv6 = v6(pick(2) ? "2400:cb00::2" : "2400:cb00::9");
  n.tcp_port = static_cast<std::uint16_t>(pick(3) == 0 ? 0 : pick(2) ? 50000 : 50001);
  n.public_tcp_port = static_cast<std::uint16_t>(pick(2) ? 0 : 6000);
  n.punch_model = static_cast<PunchModel>(pick(7));
  return n;
}

TEST(PunchPlan, MatchesSlowReferenceOnRandomNatInfos) {
  // The fixed seed repeats the same rounds on a given standard library, so a reported round number
  // can be run again.
  std::mt19937 g(20261216);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(g); };
  // All 65535 valid ports, each once. Plan and reference share this one list, and it is reshuffled
  // only every hundred rounds because a shuffle touches every entry.
  auto order = std::make_shared<std::vector<std::uint16_t>>(65535);
  std::iota(order->begin(), order->end(), std::uint16_t{1});
  for (int round = 0; round < 1000; ++round) {
    PunchSetup s(static_cast<PunchModel>(pick(7)), pick(2)
                                                       ? std::vector<std::uint16_t>{40000}
                                                       : std::vector<std::uint16_t>{40000, 40001});
    s.io->enough = pick(12) == 0;
    s.io->v4count = 1 + pick(2);
    // Either IPv4 sockets only, or as many IPv6 sockets again behind them.
    s.io->count = s.io->v4count * (1 + pick(2));
    s.io->subs_empty = pick(3) != 0;
    s.io->failing_port = pick(6) == 0 ? 40001 : 0;
    // Small budgets from 1 to 70 reach the corner cases, including 1, where the sweep sends
    // nothing; the others lie between 600 and 799.
    s.budget = pick(4) == 0 ? 1 + pick(70) : 600 + pick(200);
    if (round % 100 == 0) std::shuffle(order->begin(), order->end(), g);
    s.punch.shuffled_ports = order;
    const Ipv4 peer = v4("10.26.0.20");
    Reference ref{s};
    // A third of the rounds start near the end of the list. 65535 itself is possible: the slice is
    // then empty and the cursor returns to 0.
    const std::size_t start_cursor = pick(3) == 0 ? 65535 - pick(900) : pick(1000);
    // Both sides start from the same cursor but advance separate copies.
    s.punch.port_cursors[peer.to_uint()] = start_cursor;
    ref.cursors[peer.to_uint()] = start_cursor;
    const NatInfo nat = random_nat(g);
    const bool tcp = pick(2);
    const std::size_t count = pick(30);
    auto st = punch_peer(s.punch, kPacket, peer, nat, tcp, count);
    ref.run(peer, nat, tcp, count);
    // Checked first, so that the indexing below stays in range for both lists.
    ASSERT_EQ(s.io->events.size(), ref.out.size()) << round << " " << debug_text(nat);
    for (std::size_t k = 0; k < ref.out.size(); ++k) {
      ASSERT_EQ(s.io->events[k], ref.out[k])
          << round << " #" << k << " got " << text(s.io->events[k]) << " want " << text(ref.out[k]);
    }
    ASSERT_EQ(st.has_value(), !ref.failed) << round;
    // Compared after failed jobs too, where the cursor must not have moved.
    ASSERT_EQ(s.punch.port_cursors[peer.to_uint()], ref.cursors[peer.to_uint()]) << round;
  }
}

// Only pauses are removed; TCP connects and try_all events stay in the list.
std::vector<Event> sends_only(const std::vector<Event>& e) {
  std::vector<Event> out;
  for (const auto& x : e)
    if (x.kind != Event::Pause) out.push_back(x);
  return out;
}

// Has no UDP ports and no local address, so a UDP job sends only from the port window and the
// sweep. A first port of 0 counts as unknown, and a range of 180 or more switches the window off.
NatInfo symmetric_peer(std::uint16_t first, std::uint16_t range, std::vector<Ipv4> ips) {
  NatInfo n;
  n.nat_type = NatType::Symmetric;
  n.public_ips = std::move(ips);
  n.public_ports = {first};
  n.public_port_range = range;
  return n;
}

std::vector<std::uint16_t> window_ports(const std::vector<Event>& e, std::size_t take) {
  std::vector<std::uint16_t> out;
  for (const auto& x : sends_only(e)) {
    if (out.size() == take) break;
    out.push_back(x.to.port());
  }
  return out;
}

TEST(PunchPlan, Windows) {
  struct Case {
    std::uint16_t first, range;
    std::uint16_t lo, hi;
    std::size_t taken;
  };
  // The window is cut at both ends of the port range: 3 with range 10 gives 1 to 13, so 13 ports,
  // and 65530 with range 20 gives 65510 to 65535, so 26.
  for (const auto& c : std::vector<Case>{{40000, 5, 39995, 40005, 11},
                                         {3, 10, 1, 13, 13},
                                         {65530, 20, 65510, 65535, 26},
                                         {30000, 179, 29821, 30179, 59}}) {  // 60 taken, budget 60
    PunchSetup s;
    // This holds because the attempt count passed below is 0; above 2, the floor would lift the
    // budget to 60.
    s.budget = 1;  // the sweep sends nothing
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"),
                           symmetric_peer(c.first, c.range, {v4("8.8.4.4")}), false, 0));
    auto ports = window_ports(s.io->events, 1000);
    ASSERT_EQ(ports.size(), c.taken) << c.first;
    for (auto p : ports) {
      EXPECT_GE(p, c.lo);
      EXPECT_LE(p, c.hi);
    }
    // No port may be tried twice, which an order check alone would not show.
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), ports.size());
  }
  PunchSetup s;
  s.budget = 1;
  ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"),
                         symmetric_peer(30000, 180, {v4("8.8.4.4")}), false, 0));
  EXPECT_TRUE(s.io->events.empty());  // range 180: no window
}

// The budget of 60 covers port and address pairs, not ports. Eleven ports on five addresses make
// 55 pairs and all go out; on six they make 66, and 59 go out.
TEST(PunchPlan, WindowBudgetAcrossAddresses) {
  for (std::size_t n_addr : {5u, 6u}) {
    PunchSetup s;
    s.budget = 1;
    std::vector<Ipv4> ips;
    for (std::size_t k = 0; k < n_addr; ++k) ips.emplace_back(0x08080400u + k + 1);
    ASSERT_TRUE(
        punch_peer(s.punch, kPacket, v4("10.26.0.20"), symmetric_peer(40000, 5, ips), false, 0));
    EXPECT_EQ(sends_only(s.io->events).size(), n_addr == 5 ? 55u : 59u);
  }
}

TEST(PunchPlan, SweepCursorAndBudget) {
  struct Case {
    std::size_t cursor, budget, addresses, sent, next_cursor;
  };
  // The third case sends 599 of 1200 pairs and moves on by 299 whole ports. The last has no
  // address to send to, yet its cursor still moves by the full budget, from 10 to 610.
  for (const auto& c : std::vector<Case>{{65300, 300, 1, 235, 0},
                                         {0, 600, 1, 599, 599},
                                         {0, 600, 2, 599, 299},
                                         {10, 600, 0, 0, 610}}) {
    PunchSetup s;
    s.budget = c.budget;
    const Ipv4 peer = v4("10.26.0.20");
    s.punch.port_cursors[peer.to_uint()] = c.cursor;
    std::vector<Ipv4> ips;
    for (std::size_t k = 0; k < c.addresses; ++k) ips.emplace_back(0x08080400u + k + 1);
    // Port 0 and range 200 rule out a window, and an attempt count of 2 leaves the budget whole,
    // so every send comes from the sweep.
    ASSERT_TRUE(punch_peer(s.punch, kPacket, peer, symmetric_peer(0, 200, ips), false, 2));
    EXPECT_EQ(sends_only(s.io->events).size(), c.sent) << c.cursor;
    EXPECT_EQ(s.punch.port_cursors[peer.to_uint()], c.next_cursor) << c.cursor;
  }
}

TEST(PunchPlan, BudgetShrinksWithAttempts) {
  struct Case {
    std::size_t count, budget, sent;
  };
  // Count 2 keeps all of 700. Count 3 gives 2*600/3 = 400, so 399 sends. Counts 27 and 100 would
  // give 44 and 15, so the floor of 60 applies and 59 go out.
  for (const auto& c : std::vector<Case>{
           {2, 700, 699}, {3, 600, 399}, {10, 799, 158}, {27, 600, 59}, {100, 799, 59}}) {
    PunchSetup s;
    s.budget = c.budget;
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"),
                           symmetric_peer(0, 200, {v4("8.8.4.4")}), false, c.count));
    EXPECT_EQ(sends_only(s.io->events).size(), c.sent) << c.count;
  }
}

TEST(PunchPlan, SendPortsBatchBudgetOne) {
  PunchSetup s;
  const std::vector<std::uint16_t> ports = {1, 2, 3};
  // A budget of 1 allows no send, which is still a success with zero ports used, not an error.
  auto n = send_ports_batch(s.punch, ports, kPacket, {v4("8.8.4.4")}, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(s.io->events.empty());
}

// The peer has no public address, so anything sent must go to its local one. Outside the own
// networks the job succeeds with nothing sent; inside, the TCP connect comes before the UDP send.
TEST(PunchPlan, LocalAddressOnlyInsideTheOwnLocalNetworks) {
  NatInfo peer;
  peer.nat_type = NatType::Cone;
  peer.udp_ports = {6000};
  peer.tcp_port = 7000;
  peer.local_ipv4 = v4("192.168.1.10");
  for (bool inside : {false, true}) {
    PunchSetup s;
    if (inside) {
      s.punch.local_networks = [] { return std::vector<Ipv4Net>{{v4("192.168.1.0"), 24}, kLan}; };
    }
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"), peer, true, 0));
    std::vector<Event> want;
    if (inside) {
      want = {{Event::Connect, 0, {v4("192.168.1.10"), 7000}},
              {Event::Send, 0, {v4("192.168.1.10"), 6000}}};
    }
    EXPECT_EQ(sends_only(s.io->events), want) << inside;
  }
}

TEST(PunchPlan, ModelsAndFilters) {
  NatInfo peer;
  peer.nat_type = NatType::Cone;
  peer.public_ips = {v4("10.0.0.5"), v4("8.8.4.4"), v4("100.64.1.1")};
  peer.public_ports = {5000};
  peer.udp_ports = {6000};
  peer.tcp_port = 7000;
  peer.local_ipv4 = v4("10.26.0.9");  // inside the own virtual network
  {
    PunchSetup s(PunchModel::IPv4Tcp);
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"), peer, true, 0));
    // Two of the three addresses are not public and drop out. The list is compared with pauses
    // included, so this also shows that a connect is not followed by one.
    EXPECT_EQ(s.io->events, (std::vector<Event>{{Event::Connect, 0, {v4("8.8.4.4"), 7000}}}));
  }
  {
    PunchSetup s(PunchModel::IPv4Tcp);
    // The model permits TCP only and this job may not use it, so nothing is left to do.
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"), peer, false, 0));
    EXPECT_TRUE(s.io->events.empty());
  }
  {
    PunchSetup s(PunchModel::IPv6);
    NatInfo p4 = peer;
    p4.punch_model = PunchModel::IPv4;
    p4.ipv6 = v6("2400:cb00::9");
    // One side allows only IPv6 and the other only IPv4. With no family in common nothing goes
    // out, even though an IPv6 address is known.
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"), p4, true, 0));
    EXPECT_TRUE(s.io->events.empty());
  }
  {
    PunchSetup s;
    s.io->enough = true;
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"), peer, true, 0));
    EXPECT_TRUE(s.io->events.empty());
  }
  {
    PunchSetup s;
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"), peer, false, 0));
    // The port the peer reports for its UDP socket comes first, then the public port seen from
    // outside.
    EXPECT_EQ(sends_only(s.io->events),
              (std::vector<Event>{{Event::Send, 0, {v4("8.8.4.4"), 6000}},
                                  {Event::Send, 0, {v4("8.8.4.4"), 5000}}}));
  }
}

TEST(PunchPlan, ConeSends) {
  NatInfo peer;
  peer.nat_type = NatType::Cone;
  peer.public_ips = {v4("8.8.4.4")};
  peer.public_ports = {5000, 5001};
  // No UDP ports are set, so only the final cone step acts. Without sub sockets each socket takes
  // its own port; with them the second port, 5001, is not used.
  for (bool subs_empty : {true, false}) {
    PunchSetup s;
    s.io->v4count = 2;
    s.io->count = 2;
    s.io->subs_empty = subs_empty;
    ASSERT_TRUE(punch_peer(s.punch, kPacket, v4("10.26.0.20"), peer, false, 0));
    if (subs_empty) {
      EXPECT_EQ(s.io->events, (std::vector<Event>{{Event::Send, 0, {v4("8.8.4.4"), 5000}},
                                                  {Event::Pause, 0, {}, 2},
                                                  {Event::Send, 1, {v4("8.8.4.4"), 5001}},
                                                  {Event::Pause, 0, {}, 2}}));
    } else {
      EXPECT_EQ(s.io->events, (std::vector<Event>{{Event::TryAll, 0, {v4("8.8.4.4"), 5000}},
                                                  {Event::Pause, 0, {}, 2}}));
    }
  }
}

TEST(PunchPlan, StopEndsTheJob) {
  PunchSetup s;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  s.punch.stop = stop;
  // Raises the flag from inside a pause, in the middle of the sweep, so that the stop point does
  // not depend on timing or a second thread.
  struct StoppingIo : RecordingIo {
    std::shared_ptr<std::atomic<bool>> stop;
    void pause(std::chrono::milliseconds d) override {
      RecordingIo::pause(d);
      // Each send adds two events. After ten sends there are 20, which is not enough; the eleventh
      // brings 22 and sets the flag, hence at most 11 sends instead of the sweep's 699.
      if (events.size() > 20) stop->store(true);
    }
  };
  auto io = std::make_shared<StoppingIo>();
  io->stop = stop;
  // Replaces the recorder made by the setup, so events have to be read from io and not from s.io.
  s.punch.io = io;
  auto st = punch_peer(s.punch, kPacket, v4("10.26.0.20"), symmetric_peer(0, 200, {v4("8.8.4.4")}),
                       true, 0);
  EXPECT_FALSE(st);
  EXPECT_LE(sends_only(io->events).size(), 11u);
}

TEST(NatInfoNew, FiltersAndType) {
  auto n = nat_info_new({v4("1.1.1.1"), v4("192.168.1.2"), v4("8.8.8.8")}, {1}, 0, v4("127.0.0.1"),
                        v6("::1"), {2}, 3, 4, NatType::Cone, PunchModel::IPv4);
  EXPECT_EQ(n.public_ips, (std::vector<Ipv4>{v4("1.1.1.1"), v4("8.8.8.8")}));
  // Two public addresses remain after filtering, which overrides the cone type passed in. In the
  // second call only one remains, so cone is kept: the addresses are counted after the filter.
  EXPECT_EQ(n.nat_type, NatType::Symmetric);
  EXPECT_FALSE(n.local_ipv4);
  EXPECT_FALSE(n.ipv6);
  auto c = nat_info_new({v4("1.1.1.1"), v4("10.1.1.1")}, {}, 0, v4("192.0.2.5"), v6("2400:cb00::1"),
                        {}, 0, 0, NatType::Cone, PunchModel::All);
  EXPECT_EQ(c.nat_type, NatType::Cone);
  EXPECT_EQ(c.local_ipv4, v4("192.0.2.5"));
  EXPECT_TRUE(c.ipv6);
}

TEST(PunchInfoBounds, Table) {
  // A valid message that each case changes in one respect, so a refusal can be put down to that
  // change.
  auto base = [] {
    PunchInfo m;
    m.public_ip_list = {0x08080404};
    m.public_ports = {5000};
    m.udp_ports = {6000};
    m.nat_type = 1;
    return m;
  };
  struct Case {
    const char* what;
    std::function<void(PunchInfo&)> edit;
    bool ok;
  };
  // Limits are 16 addresses and 32 ports per list, counted on what was sent, so 33 zero ports are
  // refused although zeros are unused. Unknown NAT types and models and an IPv6 field of the wrong
  // length are accepted.
  for (const auto& c : std::vector<Case>{
           {"plain", [](PunchInfo&) {}, true},
           {"16 addresses",
            [](PunchInfo& m) {
              m.public_ip_list.clear();
              for (std::uint32_t k = 0; k < 16; ++k) m.public_ip_list.push_back(0x08080400 + k);
            },
            true},
           {"17 addresses",
            [](PunchInfo& m) {
              m.public_ip_list.clear();
              for (std::uint32_t k = 0; k < 17; ++k) m.public_ip_list.push_back(0x08080400 + k);
            },
            false},
           {"32 ports",
            [](PunchInfo& m) {
              m.udp_ports.clear();
              for (std::uint32_t k = 0; k < 32; ++k) m.udp_ports.push_back(1000 + k);
            },
            true},
           {"33 public ports",
            [](PunchInfo& m) {
              m.public_ports.clear();
              for (std::uint32_t k = 0; k < 33; ++k) m.public_ports.push_back(1000 + k);
            },
            false},
           {"33 zero ports", [](PunchInfo& m) { m.udp_ports.assign(33, 0); }, false},
           {"ports not learnt yet",
            [](PunchInfo& m) {
              m.public_ports = {0, 0};
            },
            true},
           {"repeated address", [](PunchInfo& m) { m.public_ip_list.push_back(0x08080404); }, true},
           {"repeated port", [](PunchInfo& m) { m.udp_ports.push_back(6000); }, true},
           {"port above 65535", [](PunchInfo& m) { m.public_ports = {70000}; }, false},
           {"tcp port above 65535", [](PunchInfo& m) { m.tcp_port = 65536; }, false},
           {"nat type 2", [](PunchInfo& m) { m.nat_type = 2; }, true},
           {"model 7", [](PunchInfo& m) { m.punch_model = 7; }, true},
           {"ipv6 of 4 bytes",
            [](PunchInfo& m) {
              m.ipv6 = {1, 2, 3, 4};
            },
            true},
       }) {
    PunchInfo m = base();
    c.edit(m);
    // The check and the conversion have to agree in every case, so that neither lets through what
    // the other refuses.
    EXPECT_EQ(punch_info_check(m).has_value(), c.ok) << c.what;
    EXPECT_EQ(nat_info_from_punch_info(m).has_value(), c.ok) << c.what;
  }
}

// What the sender's fields become; the intake through the receive path is tested with the
// receive entry.
TEST(PunchInfoBounds, Mapping) {
  PunchInfo m;
  // Repeats collapse into one address. The port lists stay empty, which makes the single
  // public_port and local_port fields fill them.
  m.public_ip_list = {0x08080404, 0x08080404};
  m.public_port = 5000;
  m.local_port = 6000;
  // Values outside the known ones fall back instead of failing: NAT type 3 becomes symmetric, and
  // models 9 and -1 become All. The four-byte IPv6 field is dropped.
  m.nat_type = 3;
  m.punch_model = 9;
  m.ipv6 = {1, 2, 3, 4};
  auto n = nat_info_from_punch_info(m);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->public_ips, std::vector<Ipv4>{v4("8.8.4.4")});
  EXPECT_EQ(n->public_ports, std::vector<std::uint16_t>{5000});
  EXPECT_EQ(n->udp_ports, std::vector<std::uint16_t>{6000});
  EXPECT_EQ(n->nat_type, NatType::Symmetric);
  EXPECT_EQ(n->punch_model, PunchModel::All);
  EXPECT_FALSE(n->ipv6);
  m.punch_model = -1;
  EXPECT_EQ(nat_info_from_punch_info(m)->punch_model, PunchModel::All);
  m.punch_model = 4;
  EXPECT_EQ(nat_info_from_punch_info(m)->punch_model, PunchModel::IPv4Udp);
}

TEST(PunchInfoBounds, OwnListsStayWithinWhatPeersTake) {
  NatInfo own;
  // 20 addresses and 40 ports exceed what punch_info_check accepts. Trimming on the sending side
  // keeps a peer with the same limits from refusing the whole message.
  for (std::uint32_t k = 0; k < 20; ++k) own.public_ips.push_back(Ipv4(0x08080400 + k));
  own.public_ports.assign(40, 0);
  own.udp_ports.assign(40, 7);
  const PunchInfo m = punch_info_from_nat(own, false);
  EXPECT_EQ(m.public_ip_list.size(), kPunchInfoMaxAddresses);
  EXPECT_EQ(m.public_ports.size(), kPunchInfoMaxPorts);
  EXPECT_EQ(m.udp_ports.size(), kPunchInfoMaxPorts);
  EXPECT_TRUE(punch_info_check(m));
}

TEST(PunchInfoBounds, RoundTripThroughTheOwnNatInfo) {
  NatInfo own;
  own.public_ips = {v4("61.120.5.7")};
  own.public_ports = {40001, 40002};
  own.public_port_range = 3;
  own.nat_type = NatType::Cone;
  own.local_ipv4 = v4("192.0.2.2");
  own.ipv6 = v6("2400:cb00::1");
  own.udp_ports = {40000, 40003};
  own.tcp_port = 50000;
  own.public_tcp_port = 443;
  own.punch_model = PunchModel::IPv4Udp;
  const PunchInfo m = punch_info_from_nat(own, false);
  // The single-value fields repeat the first entry of each list, and ipv6_port takes the first UDP
  // port as well.
  EXPECT_EQ(m.public_port, 40001u);
  EXPECT_EQ(m.local_port, 40000u);
  EXPECT_EQ(m.ipv6_port, 40000u);
  EXPECT_EQ(m.local_ip, v4("192.0.2.2").to_uint());
  EXPECT_FALSE(m.reply);
  auto back = nat_info_from_punch_info(m);
  ASSERT_TRUE(back);
  // Compares the whole structure, so a field lost or changed on either conversion shows up here.
  EXPECT_EQ(*back, own);
}

}  // namespace
}  // namespace wexo
