// The Linux adapter layer against the real kernel, inside a network namespace of the test's own
// (the process leaves the host's namespace before anything is created, and the namespace goes
// away with the process).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "engine/core/net_hooks.h"
#include "platform/net_hooks.h"
#include "platform/process.h"
#include "platform/tun.h"

namespace zul::platform {
namespace {

// Host byte order, first octet on top: ip(198, 51, 100, 2) is 0xC6336402, so socket structures
// need htonl around it. The cast on `a` keeps octets of 128 and above from being shifted into the
// sign bit of an int; the smaller shifts fit as they are.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (b << 16) | (c << 8) | d;
}

// A command that could not be run gives an empty string, in which a search finds nothing, so the
// checks for expected text fail instead of passing unnoticed.
std::string run(std::vector<std::string> argv) {
  auto r = run_process(argv, std::chrono::seconds(5));
  return r ? r->out : "";
}

class TunInNamespace : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Threads and child processes started later
  // inherit the new namespace, so the `ip` commands see the same interfaces as the test. Without
  // root, or when unshare fails, `entered_` stays false and SetUp skips every test rather than
  // touch the host's network.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot leave the host network namespace";
    entered_ = true;
  }
  void SetUp() override {
    if (!entered_) GTEST_SKIP() << "needs root for its own network namespace";
  }
  // Static because gtest builds a new fixture object for each test, while the namespace is entered
  // once for the whole suite.
  static bool entered_;
};
bool TunInNamespace::entered_ = false;

// The Internet checksum: the inverted one's complement sum of big-endian 16-bit words, an odd last
// byte counting as the high half of a word. The checksum field inside the data must be zero
// beforehand. Folding has to loop because a fold can carry again: 0x2FFFE becomes 0x10000, then 1.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A UDP datagram in an IPv4 packet (UDP checksum left 0, which IPv4 allows).
std::vector<std::uint8_t> udp_packet(std::uint32_t src, std::uint32_t dst, std::uint16_t sport,
                                     std::uint16_t dport, const std::string& payload) {
  // 20 bytes of IPv4 header and 8 of UDP header come before the payload. Fields not written below,
  // such as the identification and fragment offset, stay zero.
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  auto put16 = [&](size_t at, std::uint16_t v) {
    p[at] = v >> 8;
    p[at + 1] = v & 0xFF;
  };
  auto put32 = [&](size_t at, std::uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xFFFF);
  };
  // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
  p[0] = 0x45;
  put16(2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  put32(12, src);
  put32(16, dst);
  // Must follow the other writes to the IPv4 header, since the sum covers them, and must find its
  // own field still zero.
  put16(10, checksum(p.data(), 20));
  put16(20, sport);
  put16(22, dport);
  // The UDP length counts its own header: "hello" gives 13, while the IPv4 total length above is
  // 33.
  put16(24, static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

TEST_F(TunInNamespace, CreatesConfiguredInterfaceWithRoutes) {
  auto dev = TunDevice::create({"wexo-tun", ip(198, 51, 100, 2), ip(255, 255, 255, 0), 1420});
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_EQ((*dev)->name(), "wexo-tun");
  EXPECT_GT((*dev)->index(), 0u);
  auto link = run({"ip", "-o", "link", "show", "dev", "wexo-tun"});
  EXPECT_NE(link.find("mtu 1420"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(run({"ip", "-o", "-4", "addr", "show", "dev", "wexo-tun"}).find("198.51.100.2/24"),
            std::string::npos);

  // A full mask makes a host route, which `ip route` prints without "/32"; that is why the first
  // expected string has no prefix length.
  ASSERT_TRUE((*dev)->add_route(ip(255, 255, 255, 255), ip(255, 255, 255, 255)));
  ASSERT_TRUE((*dev)->add_route(ip(224, 0, 0, 0), ip(240, 0, 0, 0)));
  ASSERT_TRUE((*dev)->add_route(ip(203, 0, 113, 0), ip(255, 255, 255, 0)));
  auto routes = run({"ip", "-4", "route", "show", "table", "main"});
  for (const char* want : {"255.255.255.255 dev wexo-tun", "224.0.0.0/4 dev wexo-tun",
                           "203.0.113.0/24 dev wexo-tun"}) {
    EXPECT_NE(routes.find(want), std::string::npos) << want << " in\n" << routes;
  }
  // The same route twice is refused by the kernel, and the error says so.
  EXPECT_FALSE((*dev)->add_route(ip(203, 0, 113, 0), ip(255, 255, 255, 0)));
}

TEST_F(TunInNamespace, RefusesBadSettings) {
  EXPECT_FALSE(TunDevice::create({"wexo-bad", ip(198, 51, 100, 2), ip(255, 255, 0, 255), 1420}));
  // The name has 19 characters; Linux interface names hold at most 15 and a terminating null.
  EXPECT_FALSE(
      TunDevice::create({"a-name-far-too-long", ip(198, 51, 100, 2), ip(255, 255, 255, 0), 1420}));
  EXPECT_TRUE(is_contiguous_netmask(0));
  EXPECT_TRUE(is_contiguous_netmask(0xFFFFFFFF));
  EXPECT_FALSE(is_contiguous_netmask(0x00FFFFFF));
}

TEST_F(TunInNamespace, CarriesPacketsBothWays) {
  auto dev = TunDevice::create({"wexo-io", ip(203, 0, 113, 2), ip(255, 255, 255, 0), 1400});
  ASSERT_TRUE(dev) << dev.error().message;

  // Out of the stack into the adapter.
  int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  to.sin_addr.s_addr = htonl(ip(203, 0, 113, 9));
  // The destination lies in the adapter's own /24, so the kernel routes the datagram to it
  // although no host has that address.
  ASSERT_EQ(sendto(out, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    auto n = (*dev)->receive(buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n >= 20 && buf[9] == 17) {  // skip router solicitations and the like
      // 20 bytes of IPv4 header, 8 of UDP and the 4 of "ping": the packet starts at the IP header,
      // with nothing in front.
      EXPECT_EQ(*n, 32u);
      EXPECT_EQ(buf[0] >> 4, 4);
      EXPECT_EQ((std::uint32_t(buf[16]) << 24 | buf[17] << 16 | buf[18] << 8 | buf[19]),
                ip(203, 0, 113, 9));
      break;
    }
  }
  close(out);

  // From the adapter into the stack.
  int in = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(6000);
  local.sin_addr.s_addr = htonl(ip(203, 0, 113, 2));
  // The socket must be bound before the packet is injected, or the stack has no receiver for port
  // 6000 and drops it.
  ASSERT_EQ(bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval tv{2, 0};
  // A lost packet then fails the recv check after two seconds instead of hanging the test.
  setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto packet = udp_packet(ip(203, 0, 113, 9), ip(203, 0, 113, 2), 5000, 6000, "hello");
  ASSERT_TRUE((*dev)->send(packet));
  // Zeroed and longer than the payload, so the five received bytes are null-terminated for the
  // string comparison.
  char got[16] = {};
  EXPECT_EQ(recv(in, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");
  close(in);
}

TEST_F(TunInNamespace, ShutdownWakesAReadAndEnableStartsAgain) {
  auto dev = TunDevice::create({"wexo-stop", ip(198, 51, 100, 40), ip(255, 255, 255, 0), 1420});
  ASSERT_TRUE(dev) << dev.error().message;
  // The kernel may send packets of its own first, so only an error ends the loop. The future is
  // declared after `dev` and is therefore destroyed first; its destructor waits for the thread,
  // which still uses the device.
  auto blocked = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      auto r = (*dev)->receive(buf);
      if (!r) return r.error().message;
    }
  });
  // Gives the thread time to be inside receive, so that shutdown meets a waiting read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  (*dev)->shutdown();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(blocked.get(), kInterfaceDisabled);

  // Taken down from outside: the read notices and reports the same disabled state.
  ASSERT_TRUE((*dev)->enable());
  run({"ip", "link", "set", "dev", "wexo-stop", "down"});
  std::array<std::uint8_t, 2048> buf{};
  auto r = (*dev)->receive(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kInterfaceDisabled);
  ASSERT_TRUE((*dev)->enable());
  EXPECT_NE(run({"ip", "-o", "link", "show", "dev", "wexo-stop"}).find(",UP"), std::string::npos);
}

TEST_F(TunInNamespace, NetHooksListAndPinInterfaces) {
  auto dev = TunDevice::create({"wexo-hooks", ip(198, 51, 100, 60), ip(255, 255, 255, 0), 1420});
  ASSERT_TRUE(dev) << dev.error().message;
  // Must come before the net_hooks() calls below, which are to reach the platform's
  // implementation.
  install_net_hooks();
  auto list = wexo::net_hooks()->list_interfaces();
  ASSERT_TRUE(list) << list.error().message;
  bool found = false;
  for (const auto& e : *list) {
    if (e.name != "wexo-hooks") continue;
    found = true;
    EXPECT_EQ(e.index, (*dev)->index());
    ASSERT_EQ(e.ipv4.size(), 1u);
    EXPECT_EQ(e.ipv4[0].to_uint(), ip(198, 51, 100, 60));
  }
  EXPECT_TRUE(found);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_TRUE(wexo::net_hooks()->pin_ipv4_socket(fd, (*dev)->index()));
  close(fd);
}

// A bulk TCP flow fills the adapter's send ring, and the driver drops the tail of a full ring.
// A ping must not be dropped with it. Here this host pings the peer once (the answer is written
// back as the engine would), then the ring of TCP is filled with more connection attempts than
// it holds (nobody reads meanwhile), then the host pings again: that request must be among what
// the adapter then gives.
TEST_F(TunInNamespace, APingIsNotLostBehindAFullRingOfTcp) {
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offloads" : "no offloads");
    // The /27 mask splits the range into blocks of 32: .34 and its peer .35 fall in 32 to 63, .66
    // and .67 in 64 to 95, so the two passes use separate subnets.
    const std::uint32_t self = ip(203, 0, 113, offload ? 66 : 34);
    const std::uint32_t peer = self + 1;
    TunSettings settings{offload ? "wexo-ring1" : "wexo-ring0", self, ip(255, 255, 255, 224), 1420};
    settings.offload = offload;
    auto dev = TunDevice::create(settings);
    ASSERT_TRUE(dev) << dev.error().message;
    auto put16 = [](std::uint8_t* p, std::uint16_t v) {
      p[0] = v >> 8;
      p[1] = v & 0xFF;
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(peer);
    int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(icmp, 0);
    auto ping = [&](std::uint16_t seq) {
      // An echo request: type 8, code 0, a zero checksum, identifier 0x7a7a, then the sequence
      // number and 8 zero bytes. The checksum goes in last because it covers the sequence: for 1
      // the words add up to 0x827B, and 0x7D84 is stored.
      std::array<std::uint8_t, 16> e{8, 0, 0, 0, 0x7a, 0x7a};
      put16(e.data() + 6, seq);
      put16(e.data() + 2, checksum(e.data(), e.size()));
      return sendto(icmp, e.data(), e.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
             static_cast<ssize_t>(e.size());
    };
    std::array<std::uint8_t, 2048> buf{};
    // Looks at the shared `buf`, so it must be called before the next receive overwrites it. The
    // 0x45 test guarantees a 20-byte IP header, which puts the ICMP type at offset 20; 28 bytes
    // cover both headers.
    auto is_request = [&](std::size_t n, std::uint16_t seq) {
      return n >= 28 && buf[0] == 0x45 && buf[9] == 1 && buf[20] == 8 && buf[24] == 0x7a &&
             buf[25] == 0x7a && buf[26] == (seq >> 8) && buf[27] == (seq & 0xFF);
    };

    // The first ping, answered.
    ASSERT_TRUE(ping(1));
    std::size_t n = 0;
    for (int reads = 0; reads < 20; ++reads) {
      auto r = (*dev)->receive(buf);
      ASSERT_TRUE(r) << r.error().message;
      if (is_request(*r, 1)) {
        n = *r;
        break;
      }
    }
    ASSERT_NE(n, 0u) << "the first ping did not reach the adapter";
    // Turns the request into its own answer in place: source and destination trade places and type
    // 8 becomes 0. Identifier, sequence and data stay, as an echo reply must return them.
    std::swap_ranges(buf.begin() + 12, buf.begin() + 16, buf.begin() + 16);
    buf[20] = 0;
    // The old checksum must be cleared first, or it would be summed into the new one.
    put16(&buf[22], 0);
    put16(&buf[22], checksum(buf.data() + 20, n - 20));
    put16(&buf[10], 0);
    put16(&buf[10], checksum(buf.data(), 20));
    ASSERT_TRUE((*dev)->send(std::span(buf).first(n)));
    ASSERT_TRUE((*dev)->flush());

    constexpr int kConnections = 100;  // more than either ring holds (64 plain, 8 offloaded)
    std::vector<int> socks;
    for (int i = 0; i < kConnections; ++i) {
      const std::uint16_t port = static_cast<std::uint16_t>(41000 + i);
      // A segment of the flow written first, as the peer's answers would be (the stack drops it).
      std::vector<std::uint8_t> seg(40, 0);
      seg[0] = 0x45;
      put16(&seg[2], 40);
      seg[8] = 64;
      seg[9] = 6;
      for (int b = 0; b < 4; ++b) {
        seg[12 + b] = static_cast<std::uint8_t>(peer >> (24 - 8 * b));
        seg[16 + b] = static_cast<std::uint8_t>(self >> (24 - 8 * b));
      }
      put16(&seg[10], checksum(seg.data(), 20));
      // From port 80 to `port`, the reverse direction of the connection opened below, so both
      // belong to one flow.
      put16(&seg[20], 80);
      put16(&seg[22], port);
      // A TCP header of five words without options, and in the next byte the ACK flag alone.
      seg[32] = 0x50;
      seg[33] = 0x10;
      ASSERT_TRUE((*dev)->send(seg));
      ASSERT_TRUE((*dev)->flush());
      // Non-blocking, so connect returns once the attempt is under way; nobody answers it, and a
      // blocking call would hold up the loop.
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(s, 0);
      sockaddr_in local{}, web{};
      local.sin_family = web.sin_family = AF_INET;
      local.sin_port = htons(port);
      local.sin_addr.s_addr = htonl(self);
      web.sin_port = htons(80);
      web.sin_addr.s_addr = htonl(peer);
      ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
      connect(s, reinterpret_cast<sockaddr*>(&web), sizeof web);
      socks.push_back(s);
    }
    ASSERT_TRUE(ping(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    int syns = 0;
    bool second = false;
    // Checking readable() first keeps receive from blocking once the queued packets are used up;
    // the count bounds the loop should packets keep coming.
    for (int reads = 0; reads < 4 * kConnections && (*dev)->readable(); ++reads) {
      auto r = (*dev)->receive(buf);
      ASSERT_TRUE(r) << r.error().message;
      if (*r >= 40 && buf[0] == 0x45 && buf[9] == 6) ++syns;
      // Stays true once the ping was seen, whatever packets follow it.
      second = second || is_request(*r, 2);
    }
    EXPECT_GT(syns, 0);
    // Fewer SYNs than attempts means that some were dropped; had all 100 arrived, the ping would
    // have had room anyway.
    EXPECT_LT(syns, kConnections) << "the ring of TCP was not full: the case shows nothing";
    EXPECT_TRUE(second) << "the second ping was dropped with the full ring";
    for (int s : socks) close(s);
    close(icmp);
  }
}

}  // namespace
}  // namespace zul::platform
