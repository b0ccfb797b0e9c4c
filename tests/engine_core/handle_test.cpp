// Session request builders, relay forwarding and the server-path check of the receive entry,
// on a real channel context bound on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/channel/socket.h"
#include "engine/handle/handshaker.h"
#include "engine/handle/recv_data.h"
#include "engine/proto/message.h"
#include "engine/tun_tap_device/fake_device.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The tests call the session handlers directly and judge them by what comes out: datagrams read
// from plain UDP sockets on this loopback address, callbacks counted by a stub, or return values.
// Packets are built and compared as raw bytes, so the wire layout is itself under test. A packet
// that must not be sent is checked by a bounded wait that has to end empty. The reconnect and
// reply-watch tests open no socket; they pass times in as plain numbers, so a whole outage is
// walked without waiting.
const auto kLoop = asio::ip::make_address("127.0.0.1");

// EXPECT is used because a gtest ASSERT can only return from a void function. Only the context
// leaves here; the rest of the created channel goes out of scope with c, so the tests hand packets
// to the engine functions themselves.
ChannelContextPtr udp_context() {
  auto c = create_channel({0}, UseChannelType::All, false, ConnectProtocol::UDP, std::nullopt, 0,
                          LocalInterface{0}, nullptr, nullptr);
  EXPECT_TRUE(c.has_value());
  return c->context;
}

// A loopback UDP socket standing in for the other side.
struct Peer {
  asio::io_context io;
  udp::socket s{io, udp::endpoint(kLoop, 0)};
  SocketAddr addr() { return SocketAddr(kLoop, s.local_endpoint().port()); }
  // Polls a non-blocking socket: ms is the number of tries, with a sleep of 1 ms after each failed
  // one, so an empty wait lasts at least that long while a datagram ends it at once. Any socket
  // error counts as nothing yet. An empty datagram comes back as an empty vector, not as nullopt.
  std::optional<std::vector<std::uint8_t>> recv(int ms = 300) {
    s.non_blocking(true);
    for (int i = 0; i < ms; ++i) {
      // 70000 bytes is more than a UDP datagram can carry, so nothing is cut off and n is the true
      // length.
      std::vector<std::uint8_t> buf(70000);
      udp::endpoint from;
      boost::system::error_code ec;
      auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        buf.resize(n);
        return buf;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
};

TEST(Handshaker, RequestPacketAndRateLimit) {
  // The cipher slot is empty, so no server key is known yet; that is why the decoded request below
  // carries an empty key_finger.
  Handshaker h(std::make_shared<RsaCipherSlot>());
  auto p = h.request_packet(true);
  ASSERT_TRUE(p);
  const std::vector<std::uint8_t> head{0x42, 1, 5, 0xFF, 0, 0, 0, 2, 0, 0, 0, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(p->begin(), p->begin() + 12), head);
  auto req = HandshakeRequest::decode(std::span(*p).subspan(12));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->version, "1.2.16");
  EXPECT_TRUE(req->secret);
  EXPECT_EQ(req->key_finger, "");

  auto ctx = udp_context();
  Peer server;
  ASSERT_TRUE(h.send(*ctx, false, server.addr()));
  // The limited call still reports success, so a caller cannot tell from the result that nothing
  // was sent. Only the socket shows it: the first recv takes the one datagram out, and the second
  // then has to find nothing.
  ASSERT_TRUE(h.send(*ctx, false, server.addr()));
  EXPECT_TRUE(server.recv());
  EXPECT_FALSE(server.recv(200)) << "a second request within 3 s";
}

TEST(RegistrationRequestPacket, CarriesAddressAndHashFlag) {
  struct Case {
    std::optional<Ipv4> ip;
    std::optional<SecretHash> hash;
    std::uint32_t want_ip;
    bool want_secret;
  };
  SecretHash h{};
  // A fill other than zero keeps the given hash apart from a default one; all 16 bytes must arrive
  // in the request.
  h.fill(7);
  // Without an address the request carries 0. With one it carries the octets as a big-endian
  // number: 10, 26, 0, 5 give 0x0A, 0x1A, 0x00, 0x05 and so 0x0A1A0005.
  const Case cases[] = {{std::nullopt, std::nullopt, 0, false},
                        {Ipv4({10, 26, 0, 5}), h, 0x0A1A0005, true}};
  for (const auto& c : cases) {
    auto p = registration_request_packet(Cipher::none(), "tok", "dev", "v", "name", c.ip, false,
                                         false, c.hash);
    ASSERT_TRUE(p);
    EXPECT_EQ((std::vector<std::uint8_t>(p->begin(), p->begin() + 4)),
              (std::vector<std::uint8_t>{0x42, 1, 1, 0xFF}));
    auto req = RegistrationRequest::decode(std::span(*p).subspan(12));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->virtual_ip, c.want_ip);
    EXPECT_EQ(req->client_secret, c.want_secret);
    // The flag and the hash go together: without a hash the flag is false and the field is empty,
    // not 16 zero bytes.
    EXPECT_EQ(req->client_secret_hash.size(), c.want_secret ? 16u : 0u);
    EXPECT_EQ(req->version, "1.2.16");
  }
}

// Builds a 16-byte Ping, which is a 12-byte header and a 4-byte body. The addresses go out high
// byte first, so 0xC6336402 becomes 198, 51, 100, 2. Passing 0x42 as b0 makes the same bytes a
// server packet.
std::vector<std::uint8_t> ping(std::uint32_t src, std::uint32_t dst, std::uint8_t ttl,
                               std::uint8_t b0 = 0x02) {
  return {b0,
          3,
          1,
          ttl,
          std::uint8_t(src >> 24),
          std::uint8_t(src >> 16),
          std::uint8_t(src >> 8),
          std::uint8_t(src),
          std::uint8_t(dst >> 24),
          std::uint8_t(dst >> 16),
          std::uint8_t(dst >> 8),
          std::uint8_t(dst),
          0,
          1,
          0,
          0};
}

TEST(RelayForward, Rules) {
  constexpr std::uint32_t A = 0xC6336402, C = 0xC6336403;
  struct Case {
    const char* what;
    std::uint8_t ttl;
    std::uint8_t b0;
    std::uint8_t metric;
    bool route_back_to_sender;
    bool forwarded;
  };
  // The low half of the ttl byte is what remains, and one hop is taken off before it is compared
  // with the route's metric. 0x54 leaves 3, enough for metric 3; 0x53 leaves 2, which is too
  // short; 0x51 leaves 0, so not even a direct route with metric 1 will do.
  const Case cases[] = {
      {"direct route", 0x55, 0x02, 1, false, true},
      {"ttl used up", 0x51, 0x02, 1, false, false},
      {"server packets are never relayed", 0x55, 0x42, 1, false, false},
      {"route longer than remaining ttl", 0x53, 0x02, 3, false, false},
      {"route as long as remaining ttl", 0x54, 0x02, 3, false, true},
      {"route back to the sender", 0x55, 0x02, 1, true, false},
  };
  for (const auto& c : cases) {
    // Each case gets a context of its own, because a route left over from an earlier case could
    // carry a packet that this one expects to be dropped.
    auto ctx = udp_context();
    Peer sender, target;
    RouteKey from{ConnectProtocol::UDP, 0, sender.addr()};
    SocketAddr to = c.route_back_to_sender ? sender.addr() : target.addr();
    ctx->route_table().add_route(C, Route{ConnectProtocol::UDP, 0, to, c.metric, 5});
    auto bytes = ping(A, C, c.ttl, c.b0);
    auto packet = *EnginePacket::make(bytes);
    // True here means the packet was dealt with, not that it was sent: the cases that drop it
    // return true as well. Whether it was forwarded can only be seen at the socket.
    ASSERT_TRUE(relay_forward(packet, from, *ctx)) << c.what;
    // For the route back to the sender the wait is on the sender's own socket, since that is where
    // a wrongly relayed packet would turn up.
    auto got = (c.route_back_to_sender ? sender : target).recv(100);
    EXPECT_EQ(got.has_value(), c.forwarded) << c.what;
    if (got && c.forwarded) {
      // The whole packet is compared, so relaying may change nothing but the ttl byte, which goes
      // down by exactly one, for example from 0x55 to 0x54.
      auto want = ping(A, C, static_cast<std::uint8_t>(c.ttl - 1), c.b0);
      EXPECT_EQ(*got, want) << c.what;
    }
  }
}

struct CountingCallback : EngineCallback {
  std::atomic<int> handshakes{0};
  void success() override {}
  void create_tun(TunDeviceInfo) override {}
  void connect(ConnectInfo) override {}
  bool handshake(HandshakeInfo) override {
    ++handshakes;
    return false;  // nothing further: only the arrival matters here
  }
  bool register_(RegisterInfo) override { return false; }
  void error(ErrorInfo) override {}
  void stop() override {}
  void peer_client_list(std::vector<PeerClientInfo>) override {}
};

TEST(ServerPath, ServerPacketsCountOnlyOnTheServersOwnPath) {
  const SocketAddr server(kLoop, 29872);
  struct Case {
    const char* what;
    RouteKey key;
    bool mark_server_connection;
    bool accepted;
  };
  // For UDP the source address decides. For TCP the address is not enough: keys 40 and 41 name the
  // same server address, and only the one marked as opened by us may carry server packets.
  const Case cases[] = {
      {"udp from the server", {ConnectProtocol::UDP, 0, server}, false, true},
      {"udp from someone else", {ConnectProtocol::UDP, 0, SocketAddr(kLoop, 29873)}, false, false},
      {"tcp accepted on our listener", {ConnectProtocol::TCP, 40, server}, false, false},
      {"tcp we opened to the server", {ConnectProtocol::TCP, 41, server}, true, true},
  };
  HandshakeResponse resp;
  resp.version = "1.2.16";
  auto body = *resp.encode();
  for (const auto& c : cases) {
    auto ctx = udp_context();
    // The mark has to be set before the packet is handled, as the handler consults the context
    // when the packet arrives.
    if (c.mark_server_connection) ctx->mark_server_connection(c.key);
    auto sh = std::make_shared<RecvDataHandler::Shared>();
    auto cb = std::make_shared<CountingCallback>();
    sh->rsa_cipher = std::make_shared<RsaCipherSlot>();
    // The server address stored here is what a UDP sender is compared with. The virtual addresses
    // stay empty, as before a registration.
    sh->current_device = std::make_shared<CurrentDeviceCell>(
        CurrentDeviceInfo{{}, {}, {}, {}, {}, server, ConnectStatus::Connecting});
    sh->tun_device = std::make_shared<TunDeviceSlot>();
    sh->device_list = std::make_shared<PeerDeviceList>();
    sh->callback = cb;
    sh->handshaker = Handshaker(sh->rsa_cipher);
    sh->tun_device_helper = TunDeviceHelper(std::make_shared<FakeTunFactory>(), sh->tun_device);
    RecvDataHandler handler(sh, Cipher::none(), Cipher::none());
    std::vector<std::uint8_t> packet{0x42, 1, 6, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2};
    packet.insert(packet.end(), body.begin(), body.end());
    std::vector<std::uint8_t> work(65536);
    handler.handle(packet, work, c.key, *ctx);
    EXPECT_EQ(cb->handshakes.load(), c.accepted ? 1 : 0) << c.what;
    // Acceptance shows in two places that must agree: the callback ran once, and the context now
    // holds a server route. A refused packet must leave both untouched, or a stranger could become
    // the server path.
    EXPECT_EQ(ctx->server_route_key().has_value(), c.accepted) << c.what;
  }
}

TEST(PacketSender, FullAndClosedQueues) {
  auto io = std::make_shared<asio::io_context>();
  // Room for ten frames of 12 bytes.
  auto queue = std::make_shared<FrameQueue>(10 * 16);
  PacketSender s(io, queue);
  // Data (protocol 4): control packets have a reserve beyond the bound.
  const std::vector<std::uint8_t> p(12, 4);
  // The context is never run and nobody takes frames out, so the queue can only fill. Its bound of
  // 160 bytes allows 16 for each 12-byte frame; ten fit and the eleventh is refused.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.try_send(p)) << i;
  auto full = s.try_send(p);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ErrorKind::WouldBlock);
  EXPECT_EQ(full.error().message, "通道已满，发生丢包");
  // Waiting for room gives up after its bound while nobody takes anything.
  auto waited = s.send_wait(p, std::chrono::microseconds(2000));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ErrorKind::WouldBlock);
  queue->close();
  // The same call now fails with another kind. WouldBlock means there may be room later, while
  // ConnectionRefused means the queue is closed and waiting is pointless.
  auto closed = s.try_send(p);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_EQ(closed.error().message, "通道关闭，发生丢包");
}

}  // namespace
}  // namespace wexo

#include "engine/handle/maintain.h"
#include "engine/util/scheduler.h"

namespace wexo {
namespace {

// Holds what one heartbeat round needs, with server as the socket the pings arrive at. The member
// order matters: sched is started from sm, so sm has to be initialised first.
struct HeartbeatRig {
  ChannelContextPtr ctx = udp_context();
  Peer server;
  CurrentDevicePtr device;
  PeerDeviceListPtr list = std::make_shared<PeerDeviceList>();
  std::shared_ptr<StopManager> sm = StopManager::create(nullptr);
  Scheduler sched = *scheduler_start(sm);
  HeartbeatRig() {
    device = std::make_shared<CurrentDeviceCell>(
        CurrentDeviceInfo{Ipv4({198, 51, 100, 2}), Ipv4({255, 255, 255, 0}),
                          Ipv4({198, 51, 100, 1}), Ipv4({198, 51, 100, 0}),
                          Ipv4({198, 51, 100, 255}), server.addr(), ConnectStatus::Connected});
    // Every server ping is expected to carry this epoch in its last two bytes, big-endian, as 0
    // and 7.
    list->epoch = 7;
  }
  // Stops the scheduler and waits up to 2 s for it before the members are destroyed, so its work
  // does not run on into their destruction.
  ~HeartbeatRig() {
    sm->stop();
    sm->wait_timeout(std::chrono::seconds(2));
  }
  void run_once() { heartbeat_task(sched, ctx, device, list, Cipher::none(), Cipher::none()); }
};

TEST(Heartbeat, OneServerPingWithEpochAndNothingOnTheServersRoutes) {
  HeartbeatRig rig;
  // 0xC6336401 is the gateway's own address and the route leads to the server's socket. The server
  // is pinged once per round anyway, so this route must not add a second ping.
  rig.ctx->route_table().add_route(0xC6336401,
                                   Route{ConnectProtocol::UDP, 0, rig.server.addr(), 1, 5});
  rig.run_once();
  auto p = rig.server.recv();
  ASSERT_TRUE(p);
  // The 12 header bytes and a 4-byte body. Bytes 12 and 13 are not compared; the last two hold the
  // epoch.
  ASSERT_EQ(p->size(), 16u);
  EXPECT_EQ((*p)[0], 0x42);
  EXPECT_EQ((*p)[1], 3);
  EXPECT_EQ((*p)[2], 1);
  EXPECT_EQ((*p)[3], 0x55);
  EXPECT_EQ((*p)[14], 0);
  EXPECT_EQ((*p)[15], 7);
  EXPECT_FALSE(rig.server.recv(100));
}

TEST(Heartbeat, PeerPingedOnItsFirstRouteAndRoutelessPeerThroughTheServer) {
  HeartbeatRig rig;
  Peer r1, r2, r3;
  constexpr std::uint32_t kP = 0xC6336405, kQ = 0xC6336406;
  // The three routes have the same metric and the same round-trip value, so only the order of
  // adding sets them apart. The first one added gets the ping and the others stay silent.
  for (auto* r : {&r1, &r2, &r3})
    rig.ctx->route_table().add_route(kP, Route{ConnectProtocol::UDP, 0, r->addr(), 1, 9999});
  {
    std::lock_guard lock(rig.list->mu);
    // Status 0 is an online member. It has no route, so its ping must go through the server; the
    // member added next has status 1, is offline and must get no ping at all.
    rig.list->devices[kQ] = PeerDeviceInfo{"q", "", {}, Ipv4(kQ), 0, false, false};
    rig.list->devices[0xC6336407] =
        PeerDeviceInfo{"off", "", {}, Ipv4(0xC6336407), 1, false, false};
  }
  rig.run_once();
  auto first = r1.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0x02);
  EXPECT_FALSE(r2.recv(50));
  EXPECT_FALSE(r3.recv(50));
  // The server gets its own Ping and the one for the route-less online peer Q.
  std::vector<std::vector<std::uint8_t>> at_server;
  while (auto p = rig.server.recv(100)) at_server.push_back(*p);
  // Exactly two: peer P has a direct route and needs no copy through the server, and the offline
  // member is skipped. The server's own ping is sent first, so the second datagram is the one
  // addressed to 198.51.100.6.
  ASSERT_EQ(at_server.size(), 2u);
  EXPECT_EQ(at_server[1][0], 0x02);
  EXPECT_EQ((std::vector<std::uint8_t>(at_server[1].begin() + 8, at_server[1].begin() + 12)),
            (std::vector<std::uint8_t>{198, 51, 100, 6}));
}

// The reconnect schedule of one outage: quick at first, then growing by half per attempt up to
// the 5-s step, with a random part that spreads members, all reckoned from the first loss.
TEST(ReconnectBackoff, FastFirstThenExponentialWithBoundedJitter) {
  using std::chrono::nanoseconds;
  using B = ReconnectBackoff;
  constexpr std::int64_t kS = 1'000'000'000;
  // The gap stays within [half, whole] of its base for any draw, never beyond the 5-s step.
  struct GapCase {
    std::int64_t elapsed_ms;
    std::int64_t base_ms;
  };
  // Up to 3 s into an outage the base is 1 s; from there it is half the elapsed time, capped at 5
  // s. So 6 s gives 3 s, 9 s gives 4.5 s, and from 10 s on it stays at 5 s. Waiting half of what
  // has passed makes the elapsed time grow by half with each attempt.
  const GapCase gaps[] = {{0, 1000},    {2900, 1000},  {3000, 1500},  {6000, 3000},
                          {9000, 4500}, {10000, 5000}, {600000, 5000}};
  for (const auto& g : gaps) {
    for (double u : {0.0, 0.25, 0.5, 0.999999}) {
      const auto got = B::gap(std::chrono::milliseconds(g.elapsed_ms), u);
      EXPECT_LE(got, std::chrono::milliseconds(g.base_ms)) << g.elapsed_ms << " " << u;
      EXPECT_GE(got, std::chrono::milliseconds(g.base_ms) / 2) << g.elapsed_ms << " " << u;
      EXPECT_LE(got, B::kMaxGap);
    }
  }
  EXPECT_NE(B::gap(std::chrono::seconds(8), 0.1), B::gap(std::chrono::seconds(8), 0.9))
      << "the draw moves the gap";
  // Walking one outage with the longest and the shortest gaps: a second apart for the first
  // seconds, then each gap longer than the last by a fifth or more until the cap.
  for (double u : {0.0, 0.999999}) {
    B b;
    // The loss is at 1 and not at 0 because last == 0 stands for no attempt yet. With the draw 0.0
    // the first delay is zero, and an attempt at time 0 would be mistaken for none, losing the
    // first gap.
    b.lost(1);
    std::int64_t now = 1, last = 0;
    std::vector<std::int64_t> seen;
    for (int i = 0; i < 14; ++i) {
      now += b.next_delay(now, last, u).count();
      if (last != 0) seen.push_back(now - last);
      last = now;
    }
    // With whole gaps the attempts fall at about 0, 1, 2, 3, 4.5, 6.75, 10.1 and 15.1 s, then
    // every 5 s, so the fourteenth comes about 45 s after the loss.
    EXPECT_LE(last - 1, 60 * kS);
    ASSERT_GE(seen.size(), 8u);
    EXPECT_LE(seen[0], kS) << "first seconds fast";
    EXPECT_LE(seen[1], kS);
    std::size_t grown = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_LE(seen[i], 5 * kS);
      // Growth by a fifth is tested in whole numbers as 5 * new >= 6 * old. Gaps of 4 s or more
      // are left out as starting points, since the cap leaves them too little room to grow. Whole
      // gaps of 1, 1.5, 2.25, 3.375 and 5 s give four such steps.
      if (seen[i - 1] < 4 * kS && seen[i] * 5 >= seen[i - 1] * 6) ++grown;
    }
    EXPECT_GE(grown, 3u) << "gaps grow geometrically";
    EXPECT_GE(seen.back(), 2 * kS) << "and end near the 5-s step";
  }
  // The first attempt of an outage comes within a fraction of a second of the loss.
  B first;
  first.lost(10 * kS);
  EXPECT_LE(first.next_delay(10 * kS, 0, 0.999999), B::kFirstSpread);
  // For the first attempt a draw of 0 means no delay at all, whereas for the later gaps a draw of
  // 0 gives the whole gap and larger draws shorten it.
  EXPECT_EQ(first.next_delay(10 * kS, 0, 0.0), nanoseconds(0));
}

TEST(ReconnectBackoff, CountsFromTheFirstLossOfTheOutage) {
  constexpr std::int64_t kS = 1'000'000'000;
  ReconnectBackoff b;
  EXPECT_FALSE(b.in_outage());
  b.lost(100 * kS);
  // A server that takes the connection and drops it again: each new loss is the same outage.
  b.lost(108 * kS);
  b.lost(112 * kS);
  EXPECT_EQ(b.outage_since(), 100 * kS);
  // 12 s have passed since the first loss; half of that is 6 s, which the cap cuts to 5 s. Had the
  // loss at 112 s restarted the count, the gap would be the fast one.
  const auto delay = b.next_delay(112 * kS, 112 * kS, 0.0);
  EXPECT_EQ(delay, ReconnectBackoff::kMaxGap) << "12 s into the outage, not 0 s";
  b.connected();
  EXPECT_FALSE(b.in_outage());
  b.lost(200 * kS);
  EXPECT_EQ(b.outage_since(), 200 * kS) << "registered again: the next loss starts anew";
  EXPECT_EQ(b.next_delay(201 * kS, 201 * kS, 0.0), ReconnectBackoff::kFastGap);
}

// Two heartbeats in a row that find nothing heard since the ping before them mark the
// connection lost; anything heard in between, or another connection, starts the count again.
TEST(ServerReplyWatch, TwoMissedRepliesInARowMarkTheConnectionLost) {
  const RouteKey a{ConnectProtocol::TCP, 7, SocketAddr(kLoop, 29872)};
  const RouteKey b{ConnectProtocol::TCP, 8, SocketAddr(kLoop, 29872)};
  struct Step {
    const RouteKey* key;
    std::int64_t now;
    std::optional<std::int64_t> heard;
    bool lost;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each ping checks whether anything was heard since the ping before it. In the silent case the
  // ping at 3 sees 1, later than the ping at 0; the one at 6 still sees 1, older than 3, which is
  // the first miss; the one at 9 is the second miss and reports the loss. In the last case the
  // change to b at 6 clears the count, so the loss comes at 12.
  const Case cases[] = {
      {"answered every time",
       {{&a, 0, 1, false}, {&a, 3, 4, false}, {&a, 6, 7, false}, {&a, 9, 10, false}}},
      {"silent after the first",
       {{&a, 0, 1, false}, {&a, 3, 1, false}, {&a, 6, 1, false}, {&a, 9, 1, true}}},
      {"never heard at all",
       {{&a, 0, std::nullopt, false}, {&a, 3, std::nullopt, false}, {&a, 6, std::nullopt, true}}},
      {"one missed, then heard",
       {{&a, 0, 1, false},
        {&a, 3, 1, false},
        {&a, 6, 4, false},
        {&a, 9, 4, false},
        {&a, 12, 4, true}}},
      {"a new connection starts over",
       {{&a, 0, 0, false},
        {&a, 3, 0, false},
        {&b, 6, 0, false},
        {&b, 9, 0, false},
        {&b, 12, 0, true}}},
  };
  for (const auto& c : cases) {
    ServerReplyWatch w;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(w.ping_sent(*s.key, s.now, s.heard), s.lost) << c.name << ", step " << i;
    }
  }
}

// The heartbeat gives a registered server connection up after two silent rounds, and the loss
// handler hears of it at once; a server that is heard from keeps it.
TEST(Heartbeat, TwoUnansweredServerPingsGiveTheConnectionUp) {
  for (bool answering : {true, false}) {
    HeartbeatRig rig;
    const RouteKey key{ConnectProtocol::UDP, 0, rig.server.addr()};
    const std::uint32_t gateway = rig.device->load().virtual_gateway.to_uint();
    rig.ctx->set_server_route_key(key);
    rig.ctx->route_table().add_route(gateway, Route::from_key(key, 1, 5));
    std::atomic<int> lost{0};
    rig.ctx->set_server_loss_handler([&](const RouteKey& k) {
      if (k == key) ++lost;
    });
    // One watch serves all three rounds, since the misses are counted in it. A new one for each
    // call would never reach two.
    auto watch = std::make_shared<ServerReplyWatch>();
    // The first round only sets the time to compare with. In the silent case the second round is
    // the first miss and the third is the second, so the loss is reported once.
    for (int run = 0; run < 3; ++run) {
      // The pause keeps the rounds apart in time: a read time set after it is later than the
      // previous ping, and the one from adding the route is earlier than the first.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (answering) rig.ctx->route_table().update_read_time(gateway, key);
      heartbeat_task(rig.sched, rig.ctx, rig.device, rig.list, Cipher::none(), Cipher::none(),
                     watch);
      ASSERT_TRUE(rig.server.recv()) << "ping " << run;
    }
    EXPECT_EQ(lost.load(), answering ? 0 : 1) << (answering ? "answering" : "silent");
  }
}

// A handshake that went unanswered gives up the connection it went into, and only that one: a
// newer connection that got the same key (the kernel reuses descriptor numbers) is kept.
TEST(ChannelContext, GivingUpAConnectionGoesByItsIdentityNotItsKey) {
  auto ctx = udp_context();
  auto io = std::make_shared<asio::io_context>();
  const RouteKey key{ConnectProtocol::TCP, 9, SocketAddr(kLoop, 29872)};
  auto old_q = std::make_shared<FrameQueue>();
  ctx->tcp_sender_insert(key, PacketSender(io, old_q));
  // The identity is taken while the old connection is still registered, because the key alone will
  // soon name another connection.
  const auto old_id = ctx->tcp_sender(key)->identity();
  ctx->tcp_sender_remove(key);
  auto new_q = std::make_shared<FrameQueue>();
  ctx->tcp_sender_insert(key, PacketSender(io, new_q));
  EXPECT_FALSE(ctx->abandon_tcp_connection(key, old_id));
  EXPECT_FALSE(new_q->abandoned()) << "the newer connection under the reused key stays";
  EXPECT_TRUE(ctx->abandon_tcp_connection(key, ctx->tcp_sender(key)->identity()));
  EXPECT_TRUE(new_q->abandoned());
  // An empty identity matches no connection, so such a call gives nothing up.
  EXPECT_FALSE(ctx->abandon_tcp_connection(key, std::weak_ptr<const void>()));
}

}  // namespace
}  // namespace wexo
