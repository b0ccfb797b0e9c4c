// The receive path's NAT view over the NAT state and the punch hand-off.
#include "engine/handle/nat_peer.h"

#include <gtest/gtest.h>

#include <thread>

namespace wexo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
Ipv4 v4(const char* s) {
  return asio::ip::make_address_v4(s);
}

TEST(NatPeer, EndpointsDescriptionAndOffers) {
  NatTest nat =
      nat_test_new({}, v4("192.0.2.2"), std::nullopt, {40000}, 50000, false, PunchModel::All);
  nat.nat_update_addr(0, v4("61.120.5.7"), 5000);
  auto handoff = std::make_shared<PunchHandoff>();
  NatPeer peer(nat, std::make_shared<PunchSender>(handoff));

  EXPECT_TRUE(peer.is_local_udp(SocketAddr(v4("192.0.2.2"), 40000)));
  // An IPv4-mapped IPv6 address must match the plain IPv4 local address, the form in which a
  // dual-stack socket reports IPv4 senders.
  EXPECT_TRUE(peer.is_local_udp(SocketAddr(asio::ip::make_address_v6("::ffff:192.0.2.2"), 40000)));
  EXPECT_TRUE(peer.is_local_tcp(SocketAddr(v4("192.0.2.2"), 50000)));
  EXPECT_TRUE(peer.is_local_address(false, SocketAddr(v4("192.0.2.2"), 40000)));
  // The flag picks the protocol: with true the port is compared with TCP port 50000, so UDP port
  // 40000 is not local.
  EXPECT_FALSE(peer.is_local_address(true, SocketAddr(v4("192.0.2.2"), 40000)));

  const PunchInfo own = peer.own_punch_info();
  EXPECT_EQ(own.public_ip_list, std::vector<std::uint32_t>{v4("61.120.5.7").to_uint()});
  EXPECT_EQ(own.public_port, 5000u);
  EXPECT_FALSE(own.reply);

  std::optional<PunchJob> got;
  std::thread worker([&] { got = handoff->take(2); });
  PunchInfo info;
  info.public_ip_list = {v4("8.8.4.4").to_uint()};
  info.nat_type = 1;
  bool ok = false;
  // The worker may not have reached take yet, so a refused offer is retried every 2 ms, up to 200
  // times.
  for (int i = 0; i < 200 && !ok; ++i) {
    ok = peer.punch_offer(v4("10.26.0.5").to_uint(), info, false);
    if (!ok) std::this_thread::sleep_for(2ms);
  }
  // Joining first makes got readable without a lock, and keeps a failing ASSERT from leaving while
  // the thread is still joinable, which would terminate the process.
  worker.join();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ip, v4("10.26.0.5"));
  // One port over the limit gets the offer refused. The count of 1 also means that failed tries in
  // the loop above are not counted as refusals.
  info.udp_ports.assign(kPunchInfoMaxPorts + 1, 1);
  EXPECT_FALSE(peer.punch_offer(v4("10.26.0.6").to_uint(), info, true));
  EXPECT_EQ(peer.refused(), 1u);
  handoff->close();
}

// A TCP key's index is a connection id: a report over TCP names the address (and the public TCP
// port when the registration says so), never a main socket's public port.
TEST(NatPeer, ServerReportsWritePortsOnlyForDatagrams) {
  struct Case {
    const char* name;
    bool tcp;
    std::uint64_t index;
    bool tcp_port;
    std::vector<std::uint16_t> ports;
    std::uint16_t public_tcp_port;
  };
  // TCP index 0 is the telling row: it is also a valid UDP slot, so taking the connection id for a
  // socket index would give {7000, 0}. UDP index 9 lies past both slots, so the port is dropped
  // while the address is still recorded.
  const Case cases[] = {
      {"udp socket 1", false, 1, false, {0, 7000}, 0},
      {"udp beyond the sockets", false, 9, false, {0, 0}, 0},
      {"tcp connection 0", true, 0, false, {0, 0}, 0},
      {"tcp registration", true, 1, true, {0, 0}, 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatTest nat = nat_test_new({}, v4("192.0.2.2"), std::nullopt, {40000, 40001}, 50000, false,
                               PunchModel::All);
    NatPeer peer(nat, nullptr);
    peer.server_report(c.tcp, c.index, v4("61.120.5.7"), 7000, c.tcp_port);
    // The snapshot comes from nat, not from the peer, so the report must reach state that the two
    // share.
    const NatInfo n = nat.nat_info_snapshot();
    EXPECT_EQ(n.public_ports, c.ports);
    EXPECT_EQ(n.public_ips, std::vector<Ipv4>{v4("61.120.5.7")});
    EXPECT_EQ(n.public_tcp_port, c.public_tcp_port);
  }
}

}  // namespace
}  // namespace wexo
