// Name resolution against dnsmasq on loopback and a scripted name server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "child.h"
#include "engine/core/dns.h"
#include "engine/core/dns_message.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// dnsmasq binds its port for UDP and TCP, and the port is free only when it is checked: another
// test may take it before dnsmasq binds, and dnsmasq then ends. So a fresh port is tried until
// one dnsmasq keeps; a loaded machine may take seconds to start it, so readiness is the first
// answer, waited for with a generous bound.
class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    using Clock = std::chrono::steady_clock;
    for (int tries = 0; tries < 10; ++tries) {
      port_ = free_udp_port();
      dm_ = std::make_unique<test::Child>(std::vector<std::string>{
          "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-daemon", "--conf-file=/dev/null",
          "--port=" + std::to_string(port_), "--listen-address=127.0.0.1", "--bind-interfaces",
          "--no-resolv", "--no-hosts", "--pid-file=", "--user=root", "--local=/test/",
          "--address=/host.test/192.0.2.10", "--address=/host.test/2001:db8::10",
          "--host-record=v4only.test,192.0.2.11", "--cname=alias.test,v4only.test",
          "--txt-record=srv.test,192.0.2.20:7000,[2001:db8::1]:7000",
          "--txt-record=bad.test,192.0.2.20:7000,nonsense"});
      ASSERT_TRUE(dm_->running());
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (Clock::now() < until && !dm_->exited()) {
        if (dns_query_a("host.test", ns(), LocalInterface{0})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!dm_->exited()) break;  // running but silent for the whole bound
    }
    FAIL() << "dnsmasq did not answer";
  }
  std::string ns() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port_ = 0;
  std::unique_ptr<test::Child> dm_;
};

// Ends a scripted name server's loop: any datagram too short to be a query.
void stop_server(udp::socket& server) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint8_t stop = 0;
  s.send_to(asio::buffer(&stop, 1), server.local_endpoint());
}

std::vector<std::string> texts(const std::vector<SocketAddr>& l) {
  std::vector<std::string> out;
  for (auto& a : l) out.push_back(addr_text(a));
  return out;
}

TEST_F(Dnsmasq, ResolvesEachForm) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"192.0.2.5:4000", {"192.0.2.5:4000"}, ""},
      {"host.test:29872", {"192.0.2.10:29872", "[2001:db8::10]:29872"}, ""},
      {"host.test:+29872", {"192.0.2.10:29872", "[2001:db8::10]:29872"}, ""},
      {"alias.test:1", {"192.0.2.11:1"}, ""},
      {"TXT:Srv.Test", {"192.0.2.20:7000", "[2001:db8::1]:7000"}, ""},
      {"txt:bad.test", {}, "record type txt is not SocketAddr"},
      {"host.test", {}, "host.test not port"},
      {"host.test:65536", {}, "host.test:65536 not port"},
      {"host.test:-1", {}, "host.test:-1 not port"},
      {"host.test:", {}, "host.test: not port"},
  };
  for (const auto& c : cases) {
    auto r = dns_resolve_server(c.text, {ns()}, LocalInterface{0});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().full();
      EXPECT_EQ(texts(*r), c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// A name server answering NameError to every query until stop_server. It answers whatever
// comes, resends included: a loaded machine may delay an answer past the engine's resend.
std::thread name_error_server(udp::socket& server) {
  return std::thread([&server] {
    for (;;) {
      std::array<std::uint8_t, 512> buf{};
      udp::endpoint from;
      std::size_t n = server.receive_from(asio::buffer(buf), from);
      if (n < 12) return;
      buf[2] = 0x81;
      buf[3] = 0x83;
      server.send_to(asio::buffer(buf.data(), n), from);
    }
  });
}

TEST_F(Dnsmasq, NameErrorOnFirstServerFallsThroughToSecond) {
  asio::io_context io;
  udp::socket n1(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto t = name_error_server(n1);
  const std::string n1_text = "127.0.0.1:" + std::to_string(n1.local_endpoint().port());
  auto r = dns_resolve_server("host.test:80", {n1_text, ns()}, LocalInterface{0});
  stop_server(n1);
  t.join();
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"192.0.2.10:80", "[2001:db8::10]:80"}));
}

TEST_F(Dnsmasq, BothLookupsFailingFoldIntoOneError) {
  auto r = dns_resolve_server("nx.test:1", {ns()}, LocalInterface{0});
  ASSERT_FALSE(r.has_value());
  const std::string n = ns();
  EXPECT_EQ(r.error().message, "response_code NameError DNS " + n +
                                   " domain nx.test,response_code NameError DNS " + n +
                                   " domain nx.test");
}

// A name server that first answers with a wrong id, then with the right one: the engine must
// take only the matching answer. It also records the ids it saw. It answers every query until
// stop_server, so a resend on a loaded machine is answered too.
TEST(DnsScripted, AcceptsOnlyTheMatchingIdAndUsesRandomIds) {
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = server.local_endpoint().port();
  std::vector<std::uint16_t> ids;  // one per lookup: each has its own socket, resends share it
  udp::endpoint last_from;
  std::thread t([&] {
    for (;;) {
      std::array<std::uint8_t, 512> buf{};
      udp::endpoint from;
      std::size_t n = server.receive_from(asio::buffer(buf), from);
      if (n < 12) return;
      std::uint16_t id = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
      if (ids.empty() || from != last_from) ids.push_back(id);
      last_from = from;
      auto answer = [&](std::uint16_t with_id, std::array<std::uint8_t, 4> ip) {
        std::vector<std::uint8_t> r(buf.begin(), buf.begin() + static_cast<long>(n));
        r[0] = static_cast<std::uint8_t>(with_id >> 8);
        r[1] = static_cast<std::uint8_t>(with_id);
        r[2] = 0x81;
        r[3] = 0x80;
        r[7] = 1;
        std::vector<std::uint8_t> rr{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        rr.insert(rr.end(), ip.begin(), ip.end());
        r.insert(r.end(), rr.begin(), rr.end());
        server.send_to(asio::buffer(r), from);
      };
      answer(static_cast<std::uint16_t>(id + 1), {192, 0, 2, 66});
      answer(id, {192, 0, 2, 77});
    }
  });
  const std::string ns = "127.0.0.1:" + std::to_string(port);
  auto a1 = dns_query_a("x.test", ns, LocalInterface{0});
  auto a2 = dns_query_a("x.test", ns, LocalInterface{0});
  stop_server(server);
  t.join();
  ASSERT_TRUE(a1.has_value()) << a1.error().full();
  ASSERT_EQ(a1->size(), 1u);
  EXPECT_EQ((*a1)[0].to_string(), "192.0.2.77");
  ASSERT_TRUE(a2.has_value());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids[0] != 1 || ids[1] != 1);
}

TEST(DnsScripted, SilentServerGetsThreeSendsThenRecvError) {
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string ns = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
  auto r = dns_query_a("x.test", ns, LocalInterface{0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "DNS " + ns + " recv error ");
  int got = 0;
  server.non_blocking(true);
  for (;;) {
    std::array<std::uint8_t, 512> buf{};
    udp::endpoint from;
    boost::system::error_code ec;
    server.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    ++got;
  }
  EXPECT_EQ(got, 3);
}

TEST(DnsSelect, PicksEachAddressThreeTimesInARow) {
  std::vector<SocketAddr> two{SocketAddr(asio::ip::make_address("127.0.0.1"), 1),
                              SocketAddr(asio::ip::make_address("127.0.0.2"), 1)};
  std::thread t([&] {
    std::vector<std::string> got;
    for (int i = 0; i < 7; ++i) got.push_back(addr_text(*dns_select_address(two)));
    EXPECT_EQ(got,
              (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1", "127.0.0.2:1",
                                        "127.0.0.2:1", "127.0.0.2:1", "127.0.0.1:1"}));
  });
  t.join();
}

TEST(DnsMessage, ReaderRefusesTruncatedAnswers) {
  auto q = *dns::build_query(7, "a.test", dns::kTypeA);
  for (std::size_t cut = 0; cut < q.size(); ++cut) {
    auto r = dns::parse_message(std::span(q.data(), cut));
    EXPECT_FALSE(r.has_value()) << cut;
  }
  EXPECT_TRUE(dns::parse_message(q).has_value());
  EXPECT_FALSE(dns::build_query(1, std::string(64, 'a') + ".test", dns::kTypeA).has_value());
}

}  // namespace
}  // namespace wexo
