// The NAT-type test against scripted STUN responders on loopback: each responder answers from
// its main socket and, for the follow-up query, from a second socket that its answers name as
// the changed address. What the NAT "maps" is scripted per socket.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "../engine_core/child.h"
#include "engine/nat/stun.h"
#include "engine/nat/upkeep.h"
#include "engine/util/stop_manager.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

Ipv4 v4(const char* s) {
  return asio::ip::make_address_v4(s);
}

// ErrorType answers with a Binding Error Response, WrongId with an id the test never sent.
enum class Reply { Mapped, Silent, NoMapping, ErrorType, WrongId };

struct Script {
  Reply reply = Reply::Mapped;
  const char* ip = "61.120.5.7";
  std::uint16_t main_port = 40001;     // mapped port answered on the main socket
  std::uint16_t changed_port = 40001;  // mapped port answered on the changed socket
  bool name_changed = true;            // answers name the second socket as changed address
  const char* alt_ip = "127.0.0.1";    // where the second socket listens
};

// One scripted server: two sockets on 127.0.0.1, one thread, bounded by the fixture's lifetime.
class Responder {
 public:
  explicit Responder(Script s)
      : script_(s),
        main_(io_, udp::endpoint(v4("127.0.0.1"), 0)),
        alt_(io_, udp::endpoint(v4(s.alt_ip), 0)) {
    receive(main_, true);
    receive(alt_, false);
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~Responder() {
    io_.stop();
    thread_.join();
  }
  std::string text() const { return "127.0.0.1:" + std::to_string(main_.local_endpoint().port()); }
  std::vector<std::vector<std::uint8_t>> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::size_t alt_requests() {
    std::lock_guard l(mu_);
    return alt_requests_;
  }

 private:
  void receive(udp::socket& s, bool is_main) {
    s.async_receive_from(asio::buffer(buf_[is_main]), from_[is_main],
                         [this, &s, is_main](boost::system::error_code ec, std::size_t n) {
                           if (ec) return;
                           answer(s, is_main, n);
                           receive(s, is_main);
                         });
  }
  void answer(udp::socket& s, bool is_main, std::size_t n) {
    std::vector<std::uint8_t> req(buf_[is_main].begin(), buf_[is_main].begin() + n);
    {
      std::lock_guard l(mu_);
      requests_.push_back(req);
      if (!is_main) ++alt_requests_;
    }
    if (script_.reply == Reply::Silent || n < 20) return;
    stun::AnswerSpec answer_spec;
    std::copy(req.begin() + 8, req.begin() + 20, answer_spec.id.begin());
    if (script_.reply == Reply::WrongId) answer_spec.id[11] ^= 0x5A;
    if (script_.reply == Reply::ErrorType) answer_spec.type = 0x0111;
    if (script_.reply != Reply::NoMapping) {
      answer_spec.mapped = stun::ipv4_address(v4(script_.ip).to_uint(),
                                              is_main ? script_.main_port : script_.changed_port);
      answer_spec.xor_mapped = is_main;
    }
    if (script_.name_changed) {
      answer_spec.changed =
          stun::ipv4_address(v4(script_.alt_ip).to_uint(), alt_.local_endpoint().port());
    }
    std::array<std::uint8_t, 256> out{};
    const std::size_t len = stun::encode_answer(answer_spec, out);
    boost::system::error_code ec;
    s.send_to(asio::buffer(out.data(), len), from_[is_main], 0, ec);
  }

  Script script_;
  asio::io_context io_;
  udp::socket main_, alt_;
  std::array<std::array<std::uint8_t, 2048>, 2> buf_{};
  std::array<udp::endpoint, 2> from_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::size_t alt_requests_ = 0;
  std::thread thread_;
};

NatTest nat_for(const std::vector<std::string>& servers) {
  return nat_test_new(servers, v4("192.0.2.2"), std::nullopt, {40000}, 50000, true,
                      PunchModel::All);
}

const NatTypeTestOptions kFast{100ms};

TEST(NatTypeTest, ConeEverywhere) {
  Responder a({}), b({});
  NatTest nat = nat_for({a.text(), b.text()});
  auto r = nat_type_test(nat, v4("192.0.2.3"), std::nullopt, {}, kFast);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->nat_type, NatType::Cone);
  EXPECT_EQ(r->public_port_range, 0);
  EXPECT_EQ(r->public_ips, std::vector<Ipv4>{v4("61.120.5.7")});
  EXPECT_EQ(r->local_ipv4, v4("192.0.2.3"));
  EXPECT_EQ(nat.nat_info_snapshot(), *r);
  // Per server and pass: a first query asking for both changes, a follow-up asking for none,
  // and the follow-up's id the first one plus one.
  auto reqs = a.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (std::size_t i = 0; i < reqs.size(); i += 2) {
    ASSERT_EQ(reqs[i].size(), 28u);
    EXPECT_EQ(std::vector<std::uint8_t>(reqs[i].begin() + 24, reqs[i].end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0x60}));
    EXPECT_EQ(std::vector<std::uint8_t>(reqs[i + 1].begin() + 24, reqs[i + 1].end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    stun::TransactionId first, second;
    std::copy(reqs[i].begin() + 8, reqs[i].begin() + 20, first.begin());
    std::copy(reqs[i + 1].begin() + 8, reqs[i + 1].begin() + 20, second.begin());
    EXPECT_EQ(stun::next_transaction_id(first), second);
    EXPECT_LE(stun::transaction_head(first), 1u);
  }
}

TEST(NatTypeTest, Table) {
  struct Case {
    const char* what;
    Script a, b;
    bool ok;
    NatType type;
    std::uint16_t range;
  };
  for (const auto& c : std::vector<Case>{
           {"symmetric: another port per server",
            {Reply::Mapped, "61.120.5.7", 40001, 40001},
            {Reply::Mapped, "61.120.5.7", 40005, 40005},
            true,
            NatType::Symmetric,
            4},
           {"changed address maps another port",
            {Reply::Mapped, "61.120.5.7", 40001, 40002},
            {Reply::Silent},
            true,
            NatType::Symmetric,
            1},
           {"one server silent, the other cone",
            {Reply::Silent},
            {Reply::Mapped, "61.120.5.7", 40001, 40001, false},
            true,
            NatType::Cone,
            0},
           {"every server silent", {Reply::Silent}, {Reply::Silent}, false, NatType::Cone, 0},
           {"answers without a mapping",
            {Reply::NoMapping},
            {Reply::NoMapping},
            false,
            NatType::Cone,
            0},
           {"error answers and answers to ids never sent",
            {Reply::ErrorType},
            {Reply::WrongId},
            false,
            NatType::Cone,
            0},
       }) {
    Responder a(c.a), b(c.b);
    NatTest nat = nat_for({a.text(), b.text()});
    const NatInfo before = nat.nat_info_snapshot();
    auto r = nat_type_test(nat, std::nullopt, std::nullopt, {}, kFast);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "public_ips.is_empty") << c.what;
      EXPECT_EQ(nat.nat_info_snapshot(), before) << c.what;
      // Two attempts per query; a silent server is asked once per pass.
      EXPECT_EQ(a.requests().size(), 4u) << c.what;
      continue;
    }
    EXPECT_EQ(r->nat_type, c.type) << c.what;
    EXPECT_EQ(r->public_port_range, c.range) << c.what;
    EXPECT_EQ(r->local_ipv4, v4("192.0.2.2")) << c.what;  // none given: kept
  }
}

TEST(NatTypeTest, OnlyPublicMappingsCount) {
  // A server that maps us to a private or loopback address tells nothing about our public side.
  Responder a({Reply::Mapped, "10.0.0.5", 1000, 1000}), b({Reply::Mapped, "127.0.0.1", 2000, 2000});
  NatTest nat = nat_for({a.text(), b.text()});
  const NatInfo before = nat.nat_info_snapshot();
  auto r = nat_type_test(nat, std::nullopt, std::nullopt, {}, kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "public_ips.is_empty");
  EXPECT_EQ(nat.nat_info_snapshot(), before);
}

// The changed address is followed only for the server's own follow-up query, and a public
// server cannot point it at an address that is not public (the LAN, this host).
TEST(NatTypeTest, ChangedAddressOfAPublicServerMustBePublic) {
  for (const char* public_range : {"127.0.0.1/32", "127.0.0.0/8"}) {
    Responder a({Reply::Mapped, "61.120.5.7", 40001, 40001, true, "127.0.0.2"});
    NatTest nat = nat_test_new({a.text()}, std::nullopt, std::nullopt, {40000}, 50000, true,
                               PunchModel::All, {AddressPolicy{*parse_ipv4_net(public_range)}, {}});
    auto r = nat_type_test(nat, std::nullopt, std::nullopt, {}, kFast);
    ASSERT_TRUE(r) << public_range;
    const bool followed = std::string(public_range) == "127.0.0.0/8";
    // One follow-up per pass, never more.
    EXPECT_EQ(a.alt_requests(), followed ? 2u : 0u) << public_range;
  }
}

TEST(NatTypeTest, StopEndsEarly) {
  Responder a({Reply::Silent});
  std::atomic<bool> stop{true};
  NatTest nat = nat_for({a.text(), a.text(), a.text()});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = nat_type_test(nat, std::nullopt, std::nullopt, {}, {500ms, &stop});
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(a.requests().empty());
}

TEST(NatTypeTest, UnresolvableServerIsSkipped) {
  Responder a({});
  NatTest nat = nat_for({"not-an-address", a.text()});
  auto r = nat_type_test(nat, std::nullopt, std::nullopt, {}, kFast);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nat_type, NatType::Cone);
}

TEST(NatRetest, StopEndsARunningTestWithinASecond) {
  // A silent "server" (a bound socket that never answers) keeps the test waiting.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(v4("127.0.0.1"), 0));
  const std::string text = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  NatTest nat = nat_test_new({text, text, text, text}, std::nullopt, std::nullopt, {40000}, 50000,
                             true, PunchModel::All);
  std::atomic<int> switches{0};
  auto ports = std::make_shared<NatRetestPorts>();
  ports->discover_ipv4 = [] { return std::optional<Ipv4>(); };
  ports->discover_ipv6 = [] { return std::optional<Ipv6>(); };
  ports->switch_nat_mode = [&](bool) -> Status {
    ++switches;
    return {};
  };
  NatRetestThreads threads;
  ASSERT_TRUE(threads.spawn(nat, ports));
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  threads.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(switches, 0);
  EXPECT_FALSE(threads.spawn(nat, ports));
}

// The re-test repeats for the engine's life: each test thread registers with the engine's stop
// manager, and one that ends by itself must not stop the ones after it. The clock is injected, so
// 600 s pass between the scheduled rounds without waiting for them.
TEST(NatRetest, EveryRoundRunsUntilTheEngineStops) {
  Responder a({});
  std::atomic<std::int64_t> now_s{1000};
  NatTestOptions options;
  options.clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load()));
  };
  NatTest nat = nat_test_new({a.text()}, std::nullopt, std::nullopt, {40000}, 50000, true,
                             PunchModel::All, options);
  std::shared_ptr<StopManager> sm = StopManager::create(nullptr);
  // Stands for the engine's other threads: the manager is not done while they run.
  auto engine = sm->add_listener("mainUdp", [] {});
  ASSERT_TRUE(engine);
  auto threads = std::make_shared<NatRetestThreads>(sm);
  std::atomic<int> switches{0};
  auto ports = std::make_shared<NatRetestPorts>();
  ports->discover_ipv4 = [] { return std::optional<Ipv4>(); };
  ports->discover_ipv6 = [] { return std::optional<Ipv6>(); };
  ports->switch_nat_mode = [&](bool) -> Status {
    ++switches;
    return {};
  };
  ports->read_timeout = 100ms;
  std::mutex mu;
  std::vector<std::function<void()>> due;
  UpkeepSchedule schedule = [&](std::chrono::nanoseconds d, std::function<void()> t) {
    EXPECT_EQ(d, std::chrono::nanoseconds(600s));
    std::lock_guard l(mu);
    due.push_back(std::move(t));
    return true;
  };
  auto wait_tests = [&](std::uint64_t n) {
    for (int i = 0; i < 500 && nat.shared->tests_done.load() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return nat.shared->tests_done.load();
  };
  auto next_round = [&] {
    std::function<void()> t;
    {
      std::lock_guard l(mu);
      if (due.empty()) return false;
      t = std::move(due.back());
      due.clear();
    }
    t();
    return true;
  };
  re_nat_type_start(threads, nat, ports, schedule);
  ASSERT_EQ(wait_tests(1), 1u);
  for (std::uint64_t round = 2; round <= 3; ++round) {
    // The ended thread released its worker; nothing was stopped by it.
    for (int i = 0; i < 200 && sm->worker_count() != 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sm->worker_count(), 1u) << round;
    EXPECT_FALSE(threads->stopped()) << round;
    now_s += 600;
    ASSERT_TRUE(next_round()) << round;
    EXPECT_EQ(wait_tests(round), round);
  }
  for (int i = 0; i < 200 && switches < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(switches, 3);
  // The engine stops: the chain ends at its next round and no test starts.
  sm->stop();
  EXPECT_TRUE(threads->stopped());
  now_s += 600;
  ASSERT_TRUE(next_round());
  EXPECT_FALSE(next_round());
  threads->stop();
  EXPECT_EQ(nat.shared->tests_done.load(), 3u);
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

// A real STUN server: coturn in STUN-only mode on loopback. It answers from where it was asked
// (our change flags are not its bits) and names no CHANGED-ADDRESS, so each pass sees one
// mapping: the test socket's own loopback address.
TEST(NatTypeTest, AgainstCoturn) {
  if (access("/usr/sbin/turnserver", X_OK) != 0 && access("/usr/bin/turnserver", X_OK) != 0) {
    GTEST_SKIP() << "coturn not installed";
  }
  const std::string bin =
      access("/usr/bin/turnserver", X_OK) == 0 ? "/usr/bin/turnserver" : "/usr/sbin/turnserver";
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint16_t port;
    {
      asio::io_context io;
      udp::socket probe(io, udp::endpoint(v4("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    // UDP only: the port was free for UDP, but another process's TCP socket may hold the same
    // number, and coturn then keeps retrying its TCP listener instead of answering.
    test::Child server({bin, "-n", "--stun-only", "--listening-ip", "127.0.0.1", "--listening-port",
                        std::to_string(port), "--no-tcp", "--no-cli", "--no-tls", "--no-dtls",
                        "--log-file", "stdout", "--simple-log"});
    ASSERT_TRUE(server.running());
    // Ask until it listens (a few hundred milliseconds after start).
    // coturn maps us to our loopback address: counted as public here.
    NatTest nat = nat_test_new({"127.0.0.1:" + std::to_string(port)}, std::nullopt, std::nullopt,
                               {40000}, 50000, true, PunchModel::All,
                               {AddressPolicy{*parse_ipv4_net("127.0.0.0/8")}, {}});
    Result<NatInfo> r = fail(Error::other("not asked"));
    for (int i = 0; i < 20 && !r; ++i) {
      std::this_thread::sleep_for(100ms);
      nat.shared->last_test_ns = 0;
      r = nat_type_test(nat, std::nullopt, std::nullopt, {}, {200ms});
    }
    if (!r) continue;  // the port was taken meanwhile: another one
    EXPECT_EQ(r->nat_type, NatType::Cone);
    EXPECT_EQ(r->public_ips, std::vector<Ipv4>{v4("127.0.0.1")});
    EXPECT_EQ(r->public_port_range, 0);
    return;
  }
  FAIL() << "coturn never answered";
}

}  // namespace
}  // namespace wexo
