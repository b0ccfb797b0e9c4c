// The receive entry against loopback sockets standing in for the server and for peers: what is
// counted, what teaches a route, which control packets are answered, the punch negotiation's
// gate, the local-endpoint rule for forwarded networks and the rate-limited warnings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/channel/socket.h"
#include "engine/cipher/cipher_pool.h"
#include "engine/cipher/rsa_cipher.h"
#include "engine/handle/nat_peer.h"
#include "engine/handle/recv_data.h"
#include "engine/packet/checksum.h"
#include "engine/proto/message.h"
#include "engine/tun_tap_device/fake_device.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The code feeds hand-built packets straight into the receive entry and looks at every way out:
// datagrams reaching loopback sockets, packets written to a fake adapter, routes learnt, bytes
// metered, log lines and calls into stubs. A rig puts together the shared state the handler works
// on, and each delivery names the path the packet is said to have come by, so server, peer and
// stranger differ only in that key. The tests of whole stream reads keep one handler and compare
// the pooled ways with the one-by-one way.
const auto kLoop = asio::ip::make_address("127.0.0.1");
constexpr std::uint32_t kOwn = 0xC6336402;   // 198.51.100.2
constexpr std::uint32_t kGw = 0xC6336401;    // 198.51.100.1
constexpr std::uint32_t kPeer = 0xC6336405;  // 198.51.100.5

// A loopback UDP socket standing in for the other side.
struct Remote {
  asio::io_context io;
  udp::socket s{io, udp::endpoint(kLoop, 0)};
  SocketAddr addr() { return SocketAddr(kLoop, s.local_endpoint().port()); }
  // The argument counts tries about 1 ms apart, so a test that expects nothing passes a small
  // number to keep its wait short. A datagram ends the wait at once.
  std::optional<std::vector<std::uint8_t>> recv(int ms = 300) {
    s.non_blocking(true);
    for (int i = 0; i < ms; ++i) {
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

// Answers yes to the handshake and to the registration, so the receive path carries on past both.
// The mutex covers tuns and errors, and the tests hold it while they read them.
struct RecordingCallback : EngineCallback {
  std::mutex mu;
  std::vector<TunDeviceInfo> tuns;
  void success() override {}
  void create_tun(TunDeviceInfo t) override {
    std::lock_guard lock(mu);
    tuns.push_back(t);
  }
  void connect(ConnectInfo) override {}
  bool handshake(HandshakeInfo) override { return true; }
  bool register_(RegisterInfo) override { return true; }
  std::vector<ErrorInfo> errors;
  void error(ErrorInfo e) override {
    std::lock_guard lock(mu);
    errors.push_back(std::move(e));
  }
  void stop() override {}
  void peer_client_list(std::vector<PeerClientInfo>) override {}
};

// Answers the receive path's questions from fixed lists and records the punch jobs offered.
struct FakePeerNat : PeerNat {
  SocketAddr local_udp;  // our own socket as a peer could see it
  Ipv4 local_ip = Ipv4({203, 0, 113, 7});
  std::uint16_t udp_port = 5001, tcp_port = 5002;
  // What punch_offer returns: false plays a hand-off that takes no job, in which case the peer
  // must get no answer.
  bool queue = true;
  struct Offer {
    std::uint32_t peer;
    bool reply;
    bool peer_initiated;
  };
  std::vector<Offer> offers;
  // Only a UDP path can count as our own socket here. A test makes a sender look like ourselves by
  // setting local_udp to that sender's address.
  bool is_local_address(bool tcp, const SocketAddr& a) const override {
    return !tcp && a == local_udp;
  }
  bool is_local_udp(const SocketAddr& a) const override {
    return a == SocketAddr(local_ip, udp_port);
  }
  bool is_local_tcp(const SocketAddr& a) const override {
    return a == SocketAddr(local_ip, tcp_port);
  }
  PunchInfo own_punch_info() const override {
    // The public address 0xCB007109 appears nowhere else in the punch exchange, so finding it in
    // an answer proves that the answer was built from this description.
    PunchInfo p;
    p.public_ip_list = {0xCB007109};
    p.udp_ports = {udp_port};
    return p;
  }
  // The offer is recorded before the verdict, so a refused one shows up in offers as well.
  bool punch_offer(std::uint32_t peer, const PunchInfo& info, bool peer_initiated) override {
    offers.push_back({peer, info.reply, peer_initiated});
    return queue;
  }
  struct Report {
    bool tcp;
    std::uint64_t index;
    std::uint32_t ip;
    std::uint16_t port;
    bool tcp_port;
    bool operator==(const Report&) const = default;
  };
  std::vector<Report> reports;
  void server_report(bool tcp, std::uint64_t index, Ipv4 ip, std::uint16_t port,
                     bool tcp_port) override {
    reports.push_back({tcp, index, ip.to_uint(), port, tcp_port});
  }
  bool stun = true;
  std::size_t stun_offers = 0;
  // Counts each datagram offered, including those it then declines, and takes one only if it
  // starts with the bytes 0x01 0x01. A true result means the datagram is used up here.
  bool stun_answer(std::uint64_t, const SocketAddr&, std::span<const std::uint8_t> b) override {
    ++stun_offers;
    return stun && b.size() >= 2 && b[0] == 0x01 && b[1] == 0x01;
  }
};

struct Rig {
  TrafficMeterPtr down = traffic_meter_new();
  ChannelContextPtr ctx;
  Remote server;
  std::shared_ptr<RecvDataHandler::Shared> sh = std::make_shared<RecvDataHandler::Shared>();
  std::shared_ptr<RecordingCallback> cb = std::make_shared<RecordingCallback>();
  std::shared_ptr<FakePeerNat> nat = std::make_shared<FakePeerNat>();
  std::shared_ptr<FakeTunDevice> tun = std::make_shared<FakeTunDevice>(DeviceConfig{});
  std::vector<std::uint8_t> work = std::vector<std::uint8_t>(65536);

  explicit Rig(UseChannelType mode = UseChannelType::All,
               TunDeviceFactoryPtr factory = std::make_shared<FakeTunFactory>()) {
    // The meter is handed to the channel at creation; tests read the counted bytes back from the
    // same object through down.
    auto c = create_channel({0}, mode, false, ConnectProtocol::UDP, std::nullopt, 0,
                            LocalInterface{0}, nullptr, down);
    EXPECT_TRUE(c.has_value());
    ctx = c->context;
    sh->rsa_cipher = std::make_shared<RsaCipherSlot>();
    sh->current_device = std::make_shared<CurrentDeviceCell>(
        CurrentDeviceInfo{Ipv4(kOwn), Ipv4({255, 255, 255, 0}), Ipv4(kGw), Ipv4({198, 51, 100, 0}),
                          Ipv4({198, 51, 100, 255}), server.addr(), ConnectStatus::Connected});
    sh->tun_device = std::make_shared<TunDeviceSlot>();
    // The adapter is put into its slot directly, so tunnelled data can be written without a
    // registration first.
    sh->tun_device->device = tun;
    sh->device_list = std::make_shared<PeerDeviceList>();
    sh->callback = cb;
    sh->handshaker = Handshaker(sh->rsa_cipher);
    sh->tun_device_helper = TunDeviceHelper(std::move(factory), sh->tun_device);
    sh->out_ips = {OutIp{0xCB007100, 0xFFFFFF00}};  // 203.0.113.0/24
    sh->peer_nat = nat;
    // Port 1 is not one the system hands out for a socket bound to port 0, so no Remote is
    // mistaken for our own socket unless a test sets this address to match.
    nat->local_udp = SocketAddr(kLoop, 1);
  }
  void set_member(std::uint32_t ip, std::uint8_t status) {
    std::lock_guard lock(sh->device_list->mu);
    sh->device_list->devices[ip] = PeerDeviceInfo{"m", "", {}, Ipv4(ip), status, false, false};
  }
  // Each call builds a new handler on the same shared state, so nothing kept in the handler itself
  // carries over between packets. The bytes come by value, which lets the handler work in place
  // without touching the caller's copy. The server cipher is none here; a test that needs one
  // makes its own handler.
  void receive(std::vector<std::uint8_t> bytes, const RouteKey& key,
               Cipher client = Cipher::none()) {
    RecvDataHandler handler(sh, std::move(client), Cipher::none());
    handler.handle(bytes, work, key, *ctx);
  }
  RouteKey server_key() { return RouteKey{ConnectProtocol::UDP, 0, server.addr()}; }
};

// Puts the 12 header bytes before the body: flags, protocol, sub-type, ttl, then source and
// destination high byte first. Without a body the result is exactly the header.
std::vector<std::uint8_t> packet(std::uint8_t b0, std::uint8_t proto, std::uint8_t sub,
                                 std::uint8_t ttl, std::uint32_t src, std::uint32_t dst,
                                 std::vector<std::uint8_t> body = {}) {
  std::vector<std::uint8_t> p{b0,
                              proto,
                              sub,
                              ttl,
                              std::uint8_t(src >> 24),
                              std::uint8_t(src >> 16),
                              std::uint8_t(src >> 8),
                              std::uint8_t(src),
                              std::uint8_t(dst >> 24),
                              std::uint8_t(dst >> 16),
                              std::uint8_t(dst >> 8),
                              std::uint8_t(dst)};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A minimal IPv4 packet (header checksum not needed by the receive path) with `l4` as payload.
std::vector<std::uint8_t> ipv4(std::uint8_t proto, std::uint32_t dst,
                               std::vector<std::uint8_t> l4) {
  // The total length covers the 20-byte header and the payload, so 8 payload bytes give 28. It is
  // written big-endian into bytes 2 and 3.
  const std::size_t len = 20 + l4.size();
  std::vector<std::uint8_t> p{0x45,
                              0,
                              std::uint8_t(len >> 8),
                              std::uint8_t(len),
                              0,
                              0,
                              0,
                              0,
                              64,
                              proto,
                              0,
                              0,
                              198,
                              51,
                              100,
                              5,
                              std::uint8_t(dst >> 24),
                              std::uint8_t(dst >> 16),
                              std::uint8_t(dst >> 8),
                              std::uint8_t(dst)};
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// Captures one log target's lines.
struct LogCapture {
  std::shared_ptr<spdlog::logger> logger;
  // The ring keeps the last 64 records, so lines() returns at most that many.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  explicit LogCapture(const char* target) : logger(log::target(target)) {
    // Only the level and the text are kept, with no time or logger name, so whole lines can be
    // compared for equality.
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    // Each capture starts with whole shares: the cases before it spent theirs.
    log::outside_records().clear();
  }
  // Removes the last sink, which is this one only as long as nothing was added to the same logger
  // afterwards. Captures on one target must therefore end in the reverse order of their start, as
  // scopes do.
  ~LogCapture() { logger->sinks().pop_back(); }
  std::vector<std::string> lines() {
    auto out = sink->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
};

TEST(RecvTraffic, WholeReceivedLengthForEveryPacketForUs) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool peer_cipher;
    std::uint32_t counted_for;
    std::uint64_t counted;
  };
  // 16 bytes: a ping whose 4-byte body follows the header.
  const std::vector<std::uint8_t> body{0, 1, 0, 0};
  // The relayed packet and the stale one expect 0: only packets meant for us are metered. In 0x50
  // the low half, the remaining hops, is zero, which makes that ping stale.
  const Case cases[] = {
      {"server packet", packet(0x42, 3, 1, 0xFF, kGw, kOwn, body), false, kGw, 16},
      {"peer ping", packet(0x02, 3, 1, 0x55, kPeer, kOwn, body), false, kPeer, 16},
      {"packet for another member is relayed, not counted",
       packet(0x02, 3, 1, 0x55, kPeer, 0xC6336409, body), false, kPeer, 0},
      {"stale ttl", packet(0x02, 3, 1, 0x50, kPeer, kOwn, body), false, kPeer, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    Remote peer;
    // The packet flagged as coming from the server must arrive by the server's path, or it would
    // be dropped before it is counted.
    const RouteKey key =
        c.counted_for == kGw ? rig.server_key() : RouteKey{ConnectProtocol::UDP, 0, peer.addr()};
    rig.receive(c.bytes, key);
    EXPECT_EQ(rig.down->peer(c.counted_for).total, c.counted) << c.what;
  }
  // An encrypted peer packet counts with its cipher tail, not its decrypted payload.
  Rig rig;
  Remote peer;
  auto cipher = cipher_new_password(CipherModel::AesGcm, std::string("pw"), std::nullopt);
  ASSERT_TRUE(cipher);
  std::vector<std::uint8_t> buf = packet(0x02, 3, 1, 0x55, kPeer, kOwn, body);
  // Encryption makes the packet longer in its own buffer, so room is added first. The view is then
  // told that only 16 bytes are data, otherwise the spare room would be encrypted too.
  buf.resize(buf.size() + kSendRoom);
  auto view = *EnginePacket::make(buf);
  ASSERT_TRUE(view.set_data_len(16));
  ASSERT_TRUE(encrypt_ipv4(*cipher, view));
  const std::size_t wire = view.data_len();
  // Checks that the tail really made the packet longer; without that the count below could not
  // tell arrival length from decrypted length.
  ASSERT_GT(wire, 16u);
  buf.resize(wire);
  rig.receive(buf, RouteKey{ConnectProtocol::UDP, 0, peer.addr()}, *cipher);
  EXPECT_EQ(rig.down->peer(kPeer).total, wire);
  EXPECT_TRUE(peer.recv()) << "the ping was decrypted and answered";
}

TEST(RecvRoutes, OnlyPingPongAndPunchResponseTeachAPath) {
  struct Case {
    const char* what;
    UseChannelType mode;
    std::uint8_t proto, sub, ttl;
    std::vector<std::uint8_t> body;
    bool from_own_socket;
    bool learns;
    std::uint8_t metric;
  };
  const std::uint16_t t16 = now_time16();
  // The Pong echoes a 16-bit time from 5 units ago, high byte first. Narrowing to bytes also keeps
  // it right near zero: a time of 3 becomes 65534, the same point modulo 65536.
  const std::vector<std::uint8_t> past{std::uint8_t((t16 - 5) >> 8), std::uint8_t(t16 - 5), 0, 0};
  // The learnt metric is the high half of the ttl byte minus the low half plus one: 0x53 gives 5 -
  // 3 + 1 = 3, while 0xFF and 0x11 both give 1, a direct path. The cases that teach nothing show
  // that data, requests and service packets must not create routes.
  const Case cases[] = {
      {"ping", UseChannelType::All, 3, 1, 0x53, {0, 0, 0, 0}, false, true, 3},
      {"pong", UseChannelType::All, 3, 2, 0xFF, past, false, true, 1},
      {"punch response", UseChannelType::All, 3, 4, 0x11, {}, false, true, 1},
      {"punch response in relay mode", UseChannelType::Relay, 3, 4, 0x11, {}, false, false, 0},
      {"punch response from our own socket", UseChannelType::All, 3, 4, 0x11, {}, true, false, 0},
      {"punch request", UseChannelType::All, 3, 3, 0x11, {}, false, false, 0},
      {"addr request", UseChannelType::All, 3, 5, 0xFF, {}, false, false, 0},
      {"tunnelled data", UseChannelType::All, 4, 4, 0x66, ipv4(1, kOwn, {0, 0, 0, 0, 0, 0, 0, 0}),
       false, false, 0},
      {"service packet from a peer", UseChannelType::All, 1, 2, 0xFF, {}, false, false, 0},
  };
  for (const auto& c : cases) {
    Rig rig(c.mode);
    Remote peer;
    const RouteKey key{ConnectProtocol::UDP, 0, peer.addr()};
    // Makes the sender's address our own, which stands for a packet of ours that came back.
    // Learning from it would give a route to the peer that leads to ourselves.
    if (c.from_own_socket) rig.nat->local_udp = peer.addr();
    rig.receive(packet(0x02, c.proto, c.sub, c.ttl, kPeer, kOwn, c.body), key);
    auto route = rig.ctx->route_table().first_route(kPeer);
    ASSERT_EQ(route.has_value(), c.learns) << c.what;
    if (route) {
      EXPECT_EQ(route->key(), key) << c.what;
      EXPECT_EQ(route->metric, c.metric) << c.what;
      // Only a Pong brings a time to measure from, so only sub-type 2 yields a round trip. The
      // other two leave the mark for unmeasured.
      if (c.sub == 2)
        EXPECT_LT(route->rt, 1000) << c.what;
      else
        EXPECT_EQ(route->rt, kRtUnmeasured) << c.what;
    }
  }
}

TEST(RecvControl, AnswersOnTheArrivalPath) {
  struct Case {
    const char* what;
    UseChannelType mode;
    std::uint8_t sub, ttl;
    bool from_own_socket;
    // empty: no answer
    std::vector<std::uint8_t> head;
  };
  const std::vector<std::uint8_t> punch_resp{0x02, 3, 4, 0x11, 198, 51, 100, 2, 198, 51, 100, 5};
  const std::vector<std::uint8_t> addr_resp{0x02, 3, 6, 0xFF, 198, 51, 100, 2, 198, 51, 100, 5};
  const Case cases[] = {
      {"punch request", UseChannelType::All, 3, 0x11, false, punch_resp},
      {"punch request in p2p mode", UseChannelType::P2p, 3, 0x11, false, punch_resp},
      {"punch request in relay mode", UseChannelType::Relay, 3, 0x11, false, {}},
      {"punch request from our own socket", UseChannelType::All, 3, 0x11, true, {}},
      {"addr request", UseChannelType::All, 5, 0xFF, false, addr_resp},
      {"addr request in relay mode", UseChannelType::Relay, 5, 0xFF, false, addr_resp},
      {"addr response from a peer", UseChannelType::All, 6, 0xFF, false, {}},
  };
  for (const auto& c : cases) {
    Rig rig(c.mode);
    Remote peer;
    if (c.from_own_socket) rig.nat->local_udp = peer.addr();
    std::vector<std::uint8_t> body;
    // An address response has a 6-byte body, four bytes of address and two of port. It is
    // well-formed here, so the silence is not due to a body that cannot be read.
    if (c.sub == 6) body = {1, 2, 3, 4, 0, 9};
    LogCapture logs("wexo::handle::recv_data::client");
    rig.receive(packet(0x02, 3, c.sub, c.ttl, kPeer, kOwn, body),
                RouteKey{ConnectProtocol::UDP, 0, peer.addr()});
    // Waits longer where an answer must come and less where none may, since an empty wait always
    // runs its full length.
    auto got = peer.recv(c.head.empty() ? 100 : 300);
    ASSERT_EQ(got.has_value(), !c.head.empty()) << c.what;
    if (got) {
      EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->begin() + 12), c.head) << c.what;
      if (c.sub == 5) {
        // The header of 12 bytes, 4 of address and 2 of port. The content is the sender's address
        // as seen from here, so the port must be that of the peer's socket, high byte first.
        ASSERT_EQ(got->size(), 18u) << c.what;
        const auto port = peer.addr().port();
        EXPECT_EQ(
            std::vector<std::uint8_t>(got->begin() + 12, got->end()),
            (std::vector<std::uint8_t>{127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)}))
            << c.what;
      } else {
        EXPECT_EQ(got->size(), 12u) << c.what;
      }
    }
    // A punch request is logged in each of these cases, also where relay mode or our own address
    // forbids an answer, so the line shows an arrival and not a reply.
    if (c.sub == 3) {
      auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0],
                "info PunchRequest=" + debug_text(RouteKey{ConnectProtocol::UDP, 0, peer.addr()}) +
                    ",source=198.51.100.5")
          << c.what;
    }
  }
}

TEST(RecvPeerTurn, PunchInfoOnlyThroughTheServerFromAnOnlineMember) {
  struct Case {
    const char* what;
    UseChannelType mode;
    bool via_server;
    int member;  // -1 unknown, else its status (0 online)
    bool reply;
    bool queued;
    std::size_t offers;
    std::uint64_t dropped;
    bool answered;
  };
  // To count as an offer the message must come through the server, from a member that is known and
  // online. If one of these fails it is counted in punch_dropped. Relay mode is different:
  // punching is off there, so the message is neither offered nor counted.
  const Case cases[] = {
      {"peer starts, job queued", UseChannelType::All, true, 0, false, true, 1, 0, true},
      {"peer starts, job refused", UseChannelType::All, true, 0, false, false, 1, 0, false},
      {"answer to ours", UseChannelType::All, true, 0, true, true, 1, 0, false},
      {"on a direct path", UseChannelType::All, false, 0, false, true, 0, 1, false},
      {"offline member", UseChannelType::All, true, 1, false, true, 0, 1, false},
      {"unknown member", UseChannelType::All, true, -1, false, true, 0, 1, false},
      {"relay mode", UseChannelType::Relay, true, 0, false, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    Rig rig(c.mode);
    Remote peer;
    rig.nat->queue = c.queued;
    // With -1 the device list stays empty, which makes the sender unknown and not merely offline.
    if (c.member >= 0) rig.set_member(kPeer, static_cast<std::uint8_t>(c.member));
    PunchInfo info;
    info.reply = c.reply;
    info.public_ip_list = {0xCB007105};
    auto body = *info.encode();
    const RouteKey key =
        c.via_server ? rig.server_key() : RouteKey{ConnectProtocol::UDP, 0, peer.addr()};
    rig.receive(packet(0x02, 5, 1, 0xFF, kPeer, kOwn, body), key);
    ASSERT_EQ(rig.nat->offers.size(), c.offers) << c.what;
    if (!rig.nat->offers.empty()) {
      EXPECT_EQ(rig.nat->offers[0].peer, kPeer) << c.what;
      EXPECT_EQ(rig.nat->offers[0].reply, c.reply) << c.what;
      // A message that is not a reply was started by the peer, so the two flags are opposites.
      EXPECT_EQ(rig.nat->offers[0].peer_initiated, !c.reply) << c.what;
    }
    EXPECT_EQ(rig.sh->punch_dropped.load(), c.dropped) << c.what;
    // The answer is looked for at the server's socket, because it has to go back the way the
    // message came.
    auto got = rig.server.recv(c.answered ? 300 : 100);
    ASSERT_EQ(got.has_value(), c.answered) << c.what;
    if (got) {
      EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->begin() + 12),
                (std::vector<std::uint8_t>{0x02, 5, 1, 0xFF, 198, 51, 100, 2, 198, 51, 100, 5}));
      auto answer = PunchInfo::decode(std::span(*got).subspan(12));
      ASSERT_TRUE(answer) << c.what;
      // The answer is marked as a reply, and a reply is not answered in turn, so the exchange ends
      // after one round.
      EXPECT_TRUE(answer->reply);
      EXPECT_EQ(answer->public_ip_list, std::vector<std::uint32_t>{0xCB007109});
    }
    // The peer's own socket must stay silent in every case: nothing of this exchange takes the
    // direct path.
    EXPECT_FALSE(peer.recv(20)) << c.what;
  }
}

// The forms a PunchInfo takes, through the intake the engine runs (the receive entry with the
// NAT upkeep's own NatPeer and punch hand-off): which become a punch job, and as what.
TEST(RecvPeerTurn, PunchInfoFormsThroughTheEngineIntake) {
  struct Case {
    const char* what;
    std::function<void(PunchInfo&)> edit;
    bool taken;
    std::vector<std::uint16_t> public_ports, udp_ports;
    NatType type;
    PunchModel model;
    bool has_ipv6;
  };
  using P = std::vector<std::uint16_t>;
  // The edits start from one public address and nat_type 1. A list that is present wins over the
  // single field; with neither, a single 0 stands for a port not known. An unknown punch model is
  // read as All and an IPv6 address that is not 16 bytes long is ignored, yet the job is still
  // taken. Lists that are too long and a port that does not fit 16 bits refuse the whole message.
  const std::vector<Case> cases = {
      {"two sockets, public ports not learnt",
       [](PunchInfo& m) {
         m.public_ports = {0, 0};
         m.udp_ports = {40000, 40001};
       },
       true, P{0, 0}, P{40000, 40001}, NatType::Cone, PunchModel::All, false},
      {"single fields only",
       [](PunchInfo& m) {
         m.public_port = 5000;
         m.local_port = 6000;
       },
       true, P{5000}, P{6000}, NatType::Cone, PunchModel::All, false},
      {"lists win over single fields",
       [](PunchInfo& m) {
         m.public_port = 5000;
         m.local_port = 6000;
         m.public_ports = {5001};
         m.udp_ports = {6001, 6001};
       },
       true, P{5001}, P{6001, 6001}, NatType::Cone, PunchModel::All, false},
      {"nat type 2", [](PunchInfo& m) { m.nat_type = 2; }, true, P{0}, P{0}, NatType::Symmetric,
       PunchModel::All, false},
      {"punch model 7", [](PunchInfo& m) { m.punch_model = 7; }, true, P{0}, P{0}, NatType::Cone,
       PunchModel::All, false},
      {"punch model 4", [](PunchInfo& m) { m.punch_model = 4; }, true, P{0}, P{0}, NatType::Cone,
       PunchModel::IPv4Udp, false},
      {"ipv6 of 4 bytes",
       [](PunchInfo& m) {
         m.ipv6 = {0x24, 0, 0xcb, 0};
       },
       true, P{0}, P{0}, NatType::Cone, PunchModel::All, false},
      {"ipv6 of 16 bytes",
       [](PunchInfo& m) { m.ipv6 = {0x24, 0, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}; }, true,
       P{0}, P{0}, NatType::Cone, PunchModel::All, true},
      {"33 ports",
       [](PunchInfo& m) { m.udp_ports.assign(33, 7); },
       false,
       {},
       {},
       NatType::Cone,
       PunchModel::All,
       false},
      {"17 addresses",
       [](PunchInfo& m) {
         // The loop adds 17 entries to the one already in the list, so the message carries 18. The
         // value for k = 4 is 0x08080404 again, which leaves 17 distinct addresses.
         for (std::uint32_t k = 0; k < 17; ++k) m.public_ip_list.push_back(0x08080400 + k);
       },
       false,
       {},
       {},
       NatType::Cone,
       PunchModel::All,
       false},
      {"port above 65535",
       [](PunchInfo& m) { m.public_port = 65536; },
       false,
       {},
       {},
       NatType::Cone,
       PunchModel::All,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.set_member(kPeer, 0);
    NatTest own =
        nat_test_new({}, std::nullopt, std::nullopt, {41000, 41001}, 42000, false, PunchModel::All);
    auto handoff = std::make_shared<PunchHandoff>();
    // Replaces the rig's stub with the engine's own NatPeer, so the decoding, the limits and the
    // hand-off to the workers are the real ones.
    rig.sh->peer_nat = std::make_shared<NatPeer>(own, std::make_shared<PunchSender>(handoff));
    std::array<std::optional<PunchJob>, PunchHandoff::kClasses> got;
    std::vector<std::thread> workers;
    // One worker waits for each class. Each writes only its own element of got, and the array is
    // read after the join, so it needs no lock.
    for (std::size_t cls = 0; cls < PunchHandoff::kClasses; ++cls)
      workers.emplace_back([&, cls] { got[cls] = handoff->take(cls); });
    PunchInfo info;
    info.public_ip_list = {0x08080404};
    info.nat_type = 1;
    c.edit(info);
    const auto body = *info.encode();
    // A job passes only to a worker that is waiting at that moment: offered until one is.
    std::optional<std::vector<std::uint8_t>> answer;
    // The answer doubles as the sign that the job was taken, and it ends the loop. Up to 50 offers
    // give the threads time to reach take.
    for (int i = 0; i < 50 && !answer; ++i) {
      rig.receive(packet(0x02, 5, 1, 0xFF, kPeer, kOwn, body), rig.server_key());
      answer = rig.server.recv(c.taken ? 20 : 5);
      // A message that must be refused is offered four times, so a single offer made before the
      // workers were waiting cannot pass for a refusal.
      if (!c.taken && i >= 3) break;
    }
    // Wakes the workers whose class got no job. Without it they would stay in take and the joins
    // below would never return.
    handoff->close();
    for (auto& w : workers) w.join();
    std::optional<PunchJob> job;
    for (auto& g : got)
      if (g) job = g;
    ASSERT_EQ(job.has_value(), c.taken);
    ASSERT_EQ(answer.has_value(), c.taken);
    if (!job) continue;
    // A job the peer started: the class says so, and our own description went back.
    EXPECT_TRUE(got[punch_job_class(true, c.type)].has_value());
    EXPECT_EQ(job->ip, Ipv4(kPeer));
    EXPECT_EQ(job->nat.public_ports, c.public_ports);
    EXPECT_EQ(job->nat.udp_ports, c.udp_ports);
    EXPECT_EQ(job->nat.nat_type, c.type);
    EXPECT_EQ(job->nat.punch_model, c.model);
    EXPECT_EQ(job->nat.ipv6.has_value(), c.has_ipv6);
    auto reply = PunchInfo::decode(std::span(*answer).subspan(12));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->reply);
    EXPECT_EQ(reply->udp_ports, (std::vector<std::uint32_t>{41000, 41001}));
    // The public ports are not learnt yet, so the answer carries one 0 for each of the two UDP
    // sockets and the lists keep the same length.
    EXPECT_EQ(reply->public_ports, (std::vector<std::uint32_t>{0, 0}));
  }
}

// An AddrRequest names the IPv4 address it came from; an IPv6 path, IPv4-mapped or not, gets no
// answer.
TEST(RecvControl, AddrRequestOverIpv6GetsNothing) {
  Rig rig;
  rig.set_member(kPeer, 0);
  Remote peer;
  const auto mapped = SocketAddr(asio::ip::make_address_v6("::ffff:127.0.0.1"), peer.addr().port());
  // On the IPv6 twin when there is one: a dual-stack socket would carry an answer there.
  const std::uint64_t v6_index = rig.ctx->main_socket_count() - 1;
  rig.receive(packet(0x02, 3, 5, 0xFF, kPeer, kOwn),
              RouteKey{ConnectProtocol::UDP, v6_index, mapped});
  EXPECT_FALSE(peer.recv(100));
  // The same request over plain IPv4 is answered, which shows that the silence above came from the
  // address family and not from the request.
  rig.receive(packet(0x02, 3, 5, 0xFF, kPeer, kOwn),
              RouteKey{ConnectProtocol::UDP, 0, peer.addr()});
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 18u);
}

TEST(RecvPeerTurn, UndecodablePunchInfoAndUnknownSubTypes) {
  Rig rig;
  rig.set_member(kPeer, 0);
  LogCapture client("wexo::handle::recv_data::client");
  LogCapture recv("wexo::handle::recv_data");
  // The sub-type 7 is unknown within protocol 5. It is sent twice on purpose: the second one must
  // not add a line.
  rig.receive(packet(0x02, 5, 7, 0xFF, kPeer, kOwn, {1, 2}), rig.server_key());
  rig.receive(packet(0x02, 5, 7, 0xFF, kPeer, kOwn, {1, 2}), rig.server_key());
  EXPECT_EQ(client.lines(),
            std::vector<std::string>{"warning 不支持的转发协议 7,source:198.51.100.5"})
      << "warned once, rate-limited";
  // The single byte 0xFF promises more bytes that never come, so the message cannot be decoded.
  // That is logged as an error under the other target and must not lead to an offer.
  rig.receive(packet(0x02, 5, 1, 0xFF, kPeer, kOwn, {0xFF}), rig.server_key());
  auto errors = recv.lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("PunchInfo "), std::string::npos) << errors[0];
  EXPECT_TRUE(rig.nat->offers.empty());
}

TEST(RecvIpTurn, ForwardedNetworksNeverReachOurOwnSockets) {
  // An 8-byte UDP header: source port 12345, the given destination port, length 8 and a zero
  // checksum.
  auto udp = [](std::uint16_t port) {
    return std::vector<std::uint8_t>{0x30, 0x39, std::uint8_t(port >> 8), std::uint8_t(port), 0, 8,
                                     0,    0};
  };
  auto tcp = [](std::uint16_t port) {
    std::vector<std::uint8_t> h(20, 0);
    h[2] = std::uint8_t(port >> 8);
    h[3] = std::uint8_t(port);
    // The upper half of 0x50 is the header length in 32-bit words: 5 words, the 20 bytes allocated
    // above.
    h[12] = 0x50;
    return h;
  };
  constexpr std::uint32_t kLocal = 0xCB007107, kOther = 0xCB007108;  // 203.0.113.7 / .8
  struct Case {
    const char* what;
    std::vector<std::uint8_t> ip;
    bool delivered;
  };
  const Case cases[] = {
      {"udp to our own engine port", ipv4(17, kLocal, udp(5001)), false},
      {"udp to another port", ipv4(17, kLocal, udp(5003)), true},
      {"udp to our port on another host", ipv4(17, kOther, udp(5001)), true},
      {"short udp header", ipv4(17, kOther, {0, 1, 2}), false},
      {"tcp to our own listener", ipv4(6, kLocal, tcp(5002)), false},
      {"tcp to our udp port", ipv4(6, kLocal, tcp(5001)), true},
      {"short tcp header", ipv4(6, kOther, udp(80)), false},
      {"icmp", ipv4(1, kLocal, {8, 0, 0, 0, 0, 0, 0, 0}), true},
      {"outside every network", ipv4(17, 0xCB007207, udp(5003)), false},
  };
  for (const auto& c : cases) {
    Rig rig;
    Remote peer;
    rig.receive(packet(0x02, 4, 4, 0x66, kPeer, kOwn, c.ip),
                RouteKey{ConnectProtocol::UDP, 0, peer.addr()});
    EXPECT_EQ(rig.tun->written().size(), c.delivered ? 1u : 0u) << c.what;
  }
}

TEST(RecvWarnings, StaleTtlAndWrongServerPathAreWarnedRateLimited) {
  Rig rig;
  Remote stranger;
  const RouteKey from_stranger{ConnectProtocol::UDP, 0, stranger.addr()};
  LogCapture recv("wexo::handle::recv_data");
  LogCapture server("wexo::handle::recv_data::server");
  for (int i = 0; i < 3; ++i) {
    // In 0x56 the remaining hops, 6, exceed the 5 it started with, so the packet counts as stale.
    // The log prints the byte in decimal as 86.
    rig.receive(packet(0x02, 3, 1, 0x56, kPeer, kOwn, {0, 0, 0, 0}), from_stranger);
    // This one is flagged as a server packet but comes from the stranger's address, so it breaks
    // the path rule and not the ttl rule.
    rig.receive(packet(0x42, 3, 1, 0xFF, kGw, kOwn, {0, 0, 0, 0}), from_stranger);
  }
  // Three arrivals leave one line for each target. The text shows the 12 header bytes and the
  // sender, not the body.
  EXPECT_EQ(recv.lines(), std::vector<std::string>{
                              "warning 丢弃过时包:[2, 3, 1, 86, 198, 51, 100, 5, 198, 51, 100, "
                              "2] " +
                              addr_text(stranger.addr())});
  EXPECT_EQ(server.lines(),
            std::vector<std::string>{"warning route_key=" + debug_text(from_stranger) +
                                     ",不是来源于服务端地址" + addr_text(rig.server.addr())});
  EXPECT_FALSE(rig.ctx->route_table().first_route(kGw)) << "the wrong-path packet is dropped";
  EXPECT_FALSE(stranger.recv(50));
}

// Junk datagrams at the engine's port (unencrypted on a network with a password) from a stranger:
// a few error lines and one note that the rest are counted, however many come.
TEST(RecvWarnings, JunkDatagramsWriteAShareOfLines) {
  Rig rig;
  Remote stranger;
  const RouteKey from_stranger{ConnectProtocol::UDP, 0, stranger.addr()};
  LogCapture recv("wexo::handle::recv_data");
  // Sets a time limit on the flood, so a slow machine sends fewer packets and does not run on for
  // minutes. The checks below hold for any number that exceeds the share.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    rig.receive(packet(0x02, 3, 1, 0xFF, kPeer, kOwn, {0, 0, 0, 0}), from_stranger,
                Cipher(XorCipher(std::array<std::uint8_t, 32>{})));
  }
  std::size_t errors = 0, notes = 0;
  for (const auto& l : recv.lines()) {
    // Adds the condition as 0 or 1, which counts the matching lines.
    errors += l.starts_with("error ") && l.find("not encrypt") != std::string::npos;
    notes += l.find("过于频繁") != std::string::npos;
  }
  EXPECT_GT(errors, 0u);
  // The share belongs to the source, not to a handler: each receive call builds a new handler and
  // the limit still holds across thousands of them.
  EXPECT_LE(errors, log::RecordLimiter::Shares{}.per_source);
  EXPECT_EQ(notes, 1u);
}

// Reports the driver's version text, or fails to.
struct VersionedTun : FakeTunDevice {
  std::optional<std::string> v;
  VersionedTun(DeviceConfig c, std::optional<std::string> version)
      : FakeTunDevice(std::move(c)), v(std::move(version)) {}
  // Without a text it returns an error, so the case with no version tests the fallback and not an
  // empty string.
  Result<std::string> version() const override {
    if (v) return *v;
    return fail(Error::other("no version"));
  }
};
struct VersionedFactory : FakeTunFactory {
  std::optional<std::string> v;
  explicit VersionedFactory(std::optional<std::string> version) : v(std::move(version)) {}
  Result<TunDevicePtr> create_tun_device(const DeviceConfig& c) override {
    return TunDevicePtr(std::make_shared<VersionedTun>(c, v));
  }
};

TEST(RecvRegistration, AdapterInfoCarriesTheDriverVersion) {
  struct Case {
    std::optional<std::string> version;
    std::string want;
  };
  const Case cases[] = {{"linux-tun 6.1.0", "linux-tun 6.1.0"}, {std::nullopt, "unknown"}};
  for (const auto& c : cases) {
    Rig rig(UseChannelType::All, std::make_shared<VersionedFactory>(c.version));
    // Puts the device back to connecting with no addresses, as before a first registration; only
    // the server address stays, since the response must still come from there.
    rig.sh->current_device->store(
        CurrentDeviceInfo{{}, {}, {}, {}, {}, rig.server.addr(), ConnectStatus::Connecting});
    RegistrationResponse resp;
    resp.virtual_ip = 0xC6336403;
    resp.virtual_gateway = kGw;
    resp.virtual_netmask = 0xFFFFFF00;
    rig.receive(packet(0x42, 1, 2, 0xFF, kGw, kPlaceholderClient, *resp.encode()),
                rig.server_key());
    std::lock_guard lock(rig.cb->mu);
    // One response creates one adapter. When the driver gives no version the report says unknown,
    // and the adapter is created and reported all the same.
    ASSERT_EQ(rig.cb->tuns.size(), 1u);
    EXPECT_EQ(rig.cb->tuns[0].version, c.want);
  }
}

TEST(RecvNat, ServerReportsAndStunAnswersReachTheNatUpkeep) {
  using Report = FakePeerNat::Report;
  Rig rig;
  const RouteKey tcp_key{ConnectProtocol::TCP, 7, rig.server.addr()};
  // Without this mark packets from the server by TCP would be refused, and the reports over TCP
  // below would be missing.
  rig.ctx->mark_server_connection(tcp_key);
  RegistrationResponse resp;
  resp.virtual_ip = kOwn;
  resp.virtual_gateway = kGw;
  resp.virtual_netmask = 0xFFFFFF00;
  resp.public_ip = 0xCB00710B;
  resp.public_port = 0x1234ABCD;  // only the low 16 bits are a port
  const auto reg = packet(0x42, 1, 2, 0xFF, kGw, kPlaceholderClient, *resp.encode());
  rig.receive(reg, rig.server_key());
  rig.receive(reg, tcp_key);
  const std::vector<std::uint8_t> addr{203, 0, 113, 12, 0x9C, 0x40};
  rig.receive(packet(0x42, 3, 6, 0xFF, kGw, kOwn, addr), rig.server_key());
  rig.receive(packet(0x42, 3, 6, 0xFF, kGw, kOwn, addr), tcp_key);
  // Three bytes are too few for an address and a port, so this response must not produce a report;
  // only four are expected below.
  rig.receive(packet(0x42, 3, 6, 0xFF, kGw, kOwn, {203, 0, 113}), rig.server_key());
  // Each report names the transport and the socket index it arrived on. The port 0x1234ABCD is cut
  // to 0xABCD. The last flag is true only for a registration over TCP; an address response over
  // TCP leaves it false.
  EXPECT_EQ(rig.nat->reports, (std::vector<Report>{{false, 0, 0xCB00710B, 0xABCD, false},
                                                   {true, 7, 0xCB00710B, 0xABCD, true},
                                                   {false, 0, 0xCB00710C, 40000, false},
                                                   {true, 7, 0xCB00710C, 40000, false}}));

  // A STUN answer is taken before any engine check: its first bytes would be a stale packet.
  LogCapture recv("wexo::handle::recv_data");
  // Twenty bytes, zero but for the first two. Read as an engine packet the ttl byte would be 0 and
  // cause a warning, so an empty log shows that the datagram was taken out beforehand.
  std::vector<std::uint8_t> stun(20, 0);
  stun[0] = 0x01;
  stun[1] = 0x01;
  rig.nat->stun_offers = 0;
  rig.receive(stun, RouteKey{ConnectProtocol::UDP, 1, rig.server.addr()});
  EXPECT_EQ(rig.nat->stun_offers, 1u);
  EXPECT_TRUE(recv.lines().empty());
  rig.receive(stun, tcp_key);
  EXPECT_EQ(rig.nat->stun_offers, 1u) << "only datagrams are offered";
}

// A server that answers with another key than the pinned one is refused, and the owner is told
// so (it would otherwise wait for a registration that cannot come); the pinned key is answered
// as before, without a report.
TEST(RecvHandshake, AChangedServerKeyIsRefusedAndReported) {
  auto spki = [] {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    // Called with a null output, i2d_PUBKEY only returns the length, which sizes the buffer. The
    // second call writes the key and moves the pointer it is given past the end, hence the
    // separate variable at.
    std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_PUBKEY(k, nullptr)));
    unsigned char* at = der.data();
    i2d_PUBKEY(k, &at);
    EVP_PKEY_free(k);
    return der;
  };
  const auto pinned_der = spki(), other_der = spki();
  const auto pinned = *rsa_cipher_new(pinned_der), other = *rsa_cipher_new(other_der);
  std::array<std::uint8_t, 32> session{};
  session.fill(0x11);
  for (bool changed : {false, true}) {
    Rig rig;
    // Setting the slot before the response arrives is what pins the key: the handler now has
    // something to compare the offered key with.
    rig.sh->rsa_cipher->cipher = pinned;
    HandshakeResponse resp;
    resp.version = "1.2.16";
    resp.secret = true;
    const auto& der = changed ? other_der : pinned_der;
    resp.public_key.assign(der.begin(), der.end());
    // Key and finger come from the same pair in both runs, so the changed key is consistent in
    // itself and is refused only because it differs from the pinned one.
    resp.key_finger = (changed ? other : pinned).finger();
    auto body = *resp.encode();
    auto bytes = packet(0x42, 1, 6, 0xFF, 1, 2, body);
    // The handler is built by hand because the secret handshake needs a server cipher, and
    // Rig::receive passes none.
    RecvDataHandler handler(rig.sh, Cipher::none(), cipher_new_server_key(session, "tok"));
    handler.handle(bytes, rig.work, rig.server_key(), *rig.ctx);
    std::lock_guard lock(rig.cb->mu);
    if (!changed) {
      EXPECT_TRUE(rig.cb->errors.empty());
      EXPECT_TRUE(rig.server.recv()) << "the pinned key gets the secret handshake";
      continue;
    }
    // One report, naming both fingers, so the owner can see which key was expected and which one
    // was offered.
    ASSERT_EQ(rig.cb->errors.size(), 1u);
    EXPECT_EQ(rig.cb->errors[0].code, ErrorType::ServerKeyChanged);
    ASSERT_TRUE(rig.cb->errors[0].msg);
    EXPECT_NE(rig.cb->errors[0].msg->find(pinned.finger()), std::string::npos);
    EXPECT_NE(rig.cb->errors[0].msg->find(other.finger()), std::string::npos);
    EXPECT_FALSE(rig.server.recv()) << "nothing is sent to a server with a changed key";
    // The refused key must not replace the pinned one, or the next response with it would be
    // accepted.
    EXPECT_EQ(rig.sh->rsa_cipher->cipher->finger(), pinned.finger()) << "the pin stays";
  }
}

TEST(LocalEndpoints, OwnAddressWithOwnPortsOnly) {
  const Ipv4 own({192, 0, 2, 10});
  const LocalEndpoints ep(own, {4000, 4001}, 5000);
  struct Case {
    const char* what;
    bool tcp;
    SocketAddr addr;
    bool local;
  };
  const auto v4 = [](Ipv4 ip, std::uint16_t port) { return SocketAddr(ip, port); };
  // The address and the port must both be ours, and the port must belong to the same protocol. An
  // IPv4 address written in the mapped IPv6 form is treated as the same address, as a dual-stack
  // socket reports it that way.
  const Case cases[] = {
      {"udp port", false, v4(own, 4001), true},
      {"tcp port over udp", false, v4(own, 5000), false},
      {"tcp port", true, v4(own, 5000), true},
      {"udp port over tcp", true, v4(own, 4000), false},
      {"other host", false, v4(Ipv4({192, 0, 2, 11}), 4000), false},
      {"mapped form", false, SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, own), 4000),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(ep.is_local_address(c.tcp, c.addr), c.local) << c.what;
  EXPECT_TRUE(ep.is_local_udp(v4(own, 4000)));
  EXPECT_FALSE(ep.is_local_udp(v4(own, 5000)));
  EXPECT_TRUE(ep.is_local_tcp(v4(own, 5000)));
  EXPECT_FALSE(ep.is_local_tcp(v4(own, 4000)));
  // Addresses that cannot be a peer's view of this host count as none.
  for (Ipv4 unusable : {Ipv4({127, 0, 0, 1}), Ipv4({0, 0, 0, 0}), Ipv4({224, 0, 0, 5}),
                        Ipv4({255, 255, 255, 255})}) {
    // These are loopback, unspecified, multicast and broadcast. Asking with the very address and
    // port given here must still say no, so such an address turns the rule off.
    const LocalEndpoints none(unusable, {4000}, 5000);
    EXPECT_FALSE(none.is_local_udp(v4(unusable, 4000))) << unusable.to_string();
    EXPECT_FALSE(none.is_local_address(false, SocketAddr(unusable, 4000))) << unusable.to_string();
  }
  const LocalEndpoints unknown(std::nullopt, {4000}, 5000);
  EXPECT_FALSE(unknown.is_local_udp(v4(own, 4000)));
  // With no address known the punch description carries 0 in its place, while the matching finds
  // nothing to be local.
  EXPECT_EQ(unknown.own_punch_info().local_ip, 0u);
  EXPECT_EQ(ep.own_punch_info().udp_ports, (std::vector<std::uint32_t>{4000, 4001}));
  // LocalEndpoints only answers questions about addresses; it takes no punch jobs, so an offer to
  // it is refused.
  EXPECT_FALSE(LocalEndpoints(own, {4000}, 5000).punch_offer(1, PunchInfo{}, true));
}

// The frames of one stream read, opened side by side on the cipher pool (at once, or in two
// steps while the reader reads on), reach the adapter exactly as the one-by-one handler delivers
// them: the same packets in the same order, the forged and the plain ones refused alike, the
// arrival lengths counted.
TEST(RecvFrames, PoolOpensPeersDataAsTheHandlerWould) {
  auto cipher = cipher_new_password(CipherModel::Chacha20Poly1305, std::string("pw"),
                                    std::string("finger token"));
  ASSERT_TRUE(cipher);
  std::vector<std::vector<std::uint8_t>> stream;
  for (int i = 0; i < 90; ++i) {
    // The payloads grow from 30 to 1187 bytes, so the workers need different times and tend to
    // finish out of order. The content differs too, which makes a swapped pair visible.
    std::vector<std::uint8_t> l4(30 + i * 13, static_cast<std::uint8_t>(i));
    auto buf = packet(0x02, 4, 4, 0x66, kPeer, kOwn, ipv4(17, kOwn, l4));
    const std::size_t len = buf.size();
    buf.resize(len + kSendRoom);
    auto view = *EnginePacket::make(buf);
    ASSERT_TRUE(view.set_data_len(len));
    ASSERT_TRUE(encrypt_ipv4(*cipher, view));
    buf.resize(view.data_len());
    if (i == 17) buf[kHeaderLen + 3] ^= 1;  // forged: its tag no longer matches
    stream.push_back(std::move(buf));
    if (i == 40)  // plain data from someone without the password
      stream.push_back(packet(0x02, 4, 4, 0x66, kPeer, kOwn, ipv4(17, kOwn, {1, 2, 3, 4})));
    if (i == 60) {  // an echo request to us: answered in place, encrypted again in its frame
      auto echo = packet(0x02, 4, 4, 0x66, kPeer, kOwn, ipv4(1, kOwn, {8, 0, 0, 0, 0, 1, 0, 1}));
      const std::size_t len = echo.size();
      echo.resize(len + kSendRoom);
      auto view = *EnginePacket::make(echo);
      ASSERT_TRUE(view.set_data_len(len));
      ASSERT_TRUE(encrypt_ipv4(*cipher, view));
      echo.resize(view.data_len());
      stream.push_back(std::move(echo));
    }
  }
  std::uint64_t wire = 0;
  for (const auto& f : stream) wire += f.size();
  // Two steps: the stream in reads of nine frames, each begun before the one before is finished,
  // and the reader's list of frames reused in between, as a reader that reads on does. The
  // workers open the reads side by side and finish them in any order; the handling must not.
  auto in_two_steps = [](RecvDataHandler& handler, std::span<const std::span<std::uint8_t>> all,
                         std::span<std::uint8_t> work, const RouteKey& key, ChannelContext& ctx) {
    // The 92 frames make eleven reads, ten of nine and a last one of two.
    constexpr std::size_t kRead = 9;
    std::vector<std::span<std::uint8_t>> list;
    std::function<void()> started;
    for (std::size_t at = 0; at < all.size(); at += kRead) {
      list.assign(all.begin() + at, all.begin() + std::min(all.size(), at + kRead));
      // The next read is begun before the previous one is finished, and the list is cleared right
      // after. So begin_frames must not rely on the caller's list later on; only the bytes the
      // frames point to have to stay until the returned function has run.
      auto next = handler.begin_frames(list, work, key, ctx);
      list.clear();
      if (started) started();
      started = std::move(next);
    }
    // The last read has no successor to trigger it, so it is finished here. At least one read must
    // have been begun, because calling an empty std::function throws.
    started();
  };
  enum class Way { OneByOne, Pooled, InTwoSteps };
  auto run = [&](Way way, const std::shared_ptr<CipherPool>& pool) {
    Rig rig;
    Remote peer;
    RecvDataHandler handler(rig.sh, *cipher, Cipher::none());
    handler.set_open_pool(pool);
    // The handler decrypts in place, so each way works on its own copy and the sealed stream stays
    // intact for the next. The spans are taken only once the copy is complete, as a vector that
    // grows could move its buffers.
    auto copy = stream;
    std::vector<std::span<std::uint8_t>> frames;
    for (auto& f : copy) frames.emplace_back(f);
    const RouteKey key{ConnectProtocol::UDP, 0, peer.addr()};
    if (way == Way::InTwoSteps) {
      in_two_steps(handler, frames, rig.work, key, *rig.ctx);
    } else {
      handler.handle_frames(frames, rig.work, key, *rig.ctx);
    }
    EXPECT_TRUE(peer.recv()) << static_cast<int>(way) << ": the echo was answered";
    return std::make_pair(rig.tun->written(), rig.down->peer(kPeer).total);
  };
  const auto [plain, plain_counted] = run(Way::OneByOne, nullptr);
  // 92 frames go in. The forged one and the plain one are refused, and the echo request is
  // answered rather than written, which leaves 89.
  ASSERT_EQ(plain.size(), 89u) << "all but the forged and the plain packet";
  const auto pool = std::make_shared<CipherPool>(*cipher, 3, "testOpen");
  for (Way way : {Way::Pooled, Way::InTwoSteps}) {
    const auto [pooled, pooled_counted] = run(way, pool);
    EXPECT_EQ(pooled, plain) << static_cast<int>(way);
    EXPECT_EQ(pooled_counted, plain_counted) << static_cast<int>(way);
  }
  // Without workers the two steps open everything on the reading thread.
  EXPECT_EQ(run(Way::InTwoSteps, std::make_shared<CipherPool>(*cipher, 0, "testOpen")).first,
            plain);
  // The slack of 64 covers the plain packet of 36 bytes, but not the forged one, which has 283
  // bytes even without its tail. So a packet that fails to open must still be counted as received.
  EXPECT_GE(plain_counted, wire - 64) << "packets count as they arrived, cipher tails included";
}

// An adapter that merges TCP segments, and so takes the segments the receive side has checked
// apart from the rest.
struct MergingTun : FakeTunDevice {
  MergingTun() : FakeTunDevice(DeviceConfig{}) {}
  bool merges = true;
  // The receive side asks this to decide whether checking segments is worthwhile; with false,
  // write_verified must never be reached.
  bool merges_segments() const override { return merges; }
  // A checked segment may be written from where it lies up to the next flush, so the frames
  // it lies in must not go back to the reader before that.
  Status write_verified(std::span<const std::uint8_t> packet) override {
    // The copy in verified is what the test compares, and unflushed counts the segments the
    // adapter may still be reading from. The packet then goes on to the fake's ordinary write, so
    // written() also lists the verified ones.
    std::lock_guard lock(mu);
    verified.emplace_back(packet.begin(), packet.end());
    ++unflushed;
    return write(packet);
  }
  Status flush() override {
    std::lock_guard lock(mu);
    unflushed = 0;
    return {};
  }
  std::mutex mu;  // guards verified and unflushed
  std::vector<std::vector<std::uint8_t>> verified;
  std::size_t unflushed = 0;
};

// An IPv4 TCP segment to us from the peer, its checksum right (computed by the plain RFC 1071
// sum over pseudo-header and segment) unless `corrupt`.
std::vector<std::uint8_t> tcp_segment(std::uint32_t seq, std::size_t payload, bool corrupt) {
  std::vector<std::uint8_t> tcp(20 + payload, 0);
  tcp[0] = 0x13, tcp[1] = 0x88, tcp[2] = 0xC3, tcp[3] = 0x50;  // ports 5000 -> 50000
  for (int i = 0; i < 4; ++i) tcp[4 + i] = std::uint8_t(seq >> (24 - 8 * i));
  tcp[12] = 0x50, tcp[13] = 0x10;  // header of 20 bytes, ACK
  // The bytes depend on the sequence number, so two segments do not share the same content and a
  // mix-up would show.
  for (std::size_t i = 0; i < payload; ++i) tcp[20 + i] = std::uint8_t(seq + i * 31);
  auto ip = ipv4(6, kOwn, tcp);
  // The pseudo-header starts with the 8 address bytes, taken from bytes 12 to 19 of the IP header.
  // A zero byte, protocol 6 and the TCP length follow.
  std::vector<std::uint8_t> pseudo(ip.begin() + 12, ip.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, std::uint8_t(tcp.size() >> 8), std::uint8_t(tcp.size())});
  pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
  // The sum is taken while the checksum field is still zero, as the calculation requires, and then
  // stored at bytes 16 and 17 of the TCP header.
  const std::uint16_t sum = internet_checksum(pseudo);
  ip[20 + 16] = std::uint8_t(sum >> 8);
  ip[20 + 17] = std::uint8_t(sum);
  // Flips one bit in the middle of the payload after the checksum was stored, so the sum no longer
  // fits. The payload must not be empty, or the index would lie past the end.
  if (corrupt) ip[20 + 20 + payload / 2] ^= 0x40;
  return ip;
}

std::vector<std::uint8_t> sealed(const Cipher& cipher, std::uint32_t src,
                                 const std::vector<std::uint8_t>& ip) {
  auto buf = packet(0x02, 4, 4, 0x66, src, kOwn, ip);
  const std::size_t len = buf.size();
  // The buffer is lengthened for the encryption, the view is set back to the real length, and
  // afterwards the buffer is cut to what the encryption used. The result is exactly what arrives
  // on the wire.
  buf.resize(len + kSendRoom);
  auto view = *EnginePacket::make(buf);
  EXPECT_TRUE(view.set_data_len(len));
  EXPECT_TRUE(encrypt_ipv4(cipher, view));
  buf.resize(view.data_len());
  return buf;
}

// Where the pool opens a batch, it checks each TCP segment's checksum while the packet is still
// in its cache, and the adapter is told so only for segments that passed: a segment corrupted
// inside its (authentic) encryption, a datagram, or any segment for an adapter that does not
// merge goes the ordinary way, and is checked there if at all.
TEST(RecvFrames, SegmentsAreVerifiedWhereTheyAreOpened) {
  auto cipher = cipher_new_password(CipherModel::Chacha20Poly1305, std::string("pw"),
                                    std::string("finger token"));
  ASSERT_TRUE(cipher);
  struct Case {
    const char* what;
    bool merges;
    bool in_two_steps;
  };
  const Case cases[] = {{"at once", true, false},
                        {"in two steps", true, true},
                        {"adapter that does not merge", false, false}};
  const auto pool = std::make_shared<CipherPool>(*cipher, 2, "testOpen");
  for (const auto& c : cases) {
    Rig rig;
    auto tun = std::make_shared<MergingTun>();
    tun->merges = c.merges;
    rig.sh->tun_device->device = tun;
    std::vector<std::vector<std::uint8_t>> stream, good;
    for (std::uint32_t i = 0; i < 40; ++i) {
      // Of the 40 packets, 4, 13, 22 and 31 are corrupted, and 7, 20 and 33 are datagrams. The two
      // sets do not overlap, so 33 segments remain for the verified way.
      const bool corrupt = i % 9 == 4;
      auto ip = i % 13 == 7 ? ipv4(17, kOwn, std::vector<std::uint8_t>(300, 7))
                            : tcp_segment(i * 1000, 200 + i * 23, corrupt);
      // Byte 9 is the IP protocol, and 6 is TCP. The packet is kept as it was before sealing,
      // because that is what must reach the adapter.
      if (ip[9] == 6 && !corrupt) good.push_back(ip);
      stream.push_back(sealed(*cipher, kPeer, ip));
    }
    RecvDataHandler handler(rig.sh, *cipher, Cipher::none());
    handler.set_open_pool(pool);
    std::vector<std::span<std::uint8_t>> frames(stream.begin(), stream.end());
    Remote peer;
    const RouteKey key{ConnectProtocol::UDP, 0, peer.addr()};
    if (c.in_two_steps) {
      // The returned function is called at once, so opening and handling still run as two steps,
      // only with nothing in between.
      handler.begin_frames(frames, rig.work, key, *rig.ctx)();
    } else {
      handler.handle_frames(frames, rig.work, key, *rig.ctx);
    }
    // The corrupted segments are delivered as well. Their encryption is intact, so they are let
    // through the ordinary write, and judging the checksum is left to whoever receives them.
    EXPECT_EQ(tun->written().size(), 40u) << c.what << ": every packet reaches the adapter";
    std::lock_guard lock(tun->mu);
    // The frames belong to the reader again once the handler returns, so each verified write must
    // have been followed by a flush by then.
    EXPECT_EQ(tun->unflushed, 0u) << c.what << ": the frames went back with segments unwritten";
    if (c.merges) {
      // Equality also fixes the order: the segments must come in stream order whichever worker
      // opened them first.
      EXPECT_EQ(tun->verified, good) << c.what;
    } else {
      EXPECT_TRUE(tun->verified.empty()) << c.what;
    }
  }
}

// The packets of one batch share one look at the device record, the clock and the meter: with
// two sources interleaved, each one's bytes are counted in full and each one's path is kept
// alive, however the batch is handled.
TEST(RecvFrames, ABatchCountsAndKeepsAliveEverySource) {
  auto cipher = cipher_new_password(CipherModel::Chacha20Poly1305, std::string("pw"),
                                    std::string("finger token"));
  ASSERT_TRUE(cipher);
  constexpr std::uint32_t kOther = 0xC6336406;  // 198.51.100.6
  const auto pool = std::make_shared<CipherPool>(*cipher, 2, "testOpen");
  for (bool pooled : {false, true}) {
    Rig rig;
    Remote peer;
    const RouteKey key{ConnectProtocol::UDP, 0, peer.addr()};
    std::vector<std::vector<std::uint8_t>> stream;
    std::map<std::uint32_t, std::uint64_t> wire;
    for (std::uint32_t i = 0; i < 30; ++i) {
      // Every third frame comes from the other member, 10 of 30, so the source changes within the
      // batch and a figure remembered from the previous packet would be credited to the wrong one.
      const std::uint32_t src = i % 3 == 0 ? kOther : kPeer;
      stream.push_back(sealed(*cipher, src, ipv4(17, kOwn, std::vector<std::uint8_t>(100 + i, 1))));
      wire[src] += stream.back().size();
    }
    auto& routes = rig.ctx->route_table();
    // Both routes are set up by hand, because tunnelled data refreshes a path but does not teach
    // one.
    routes.add_route(kPeer, Route::from_key(key, 1, 1));
    routes.add_route(kOther, Route::from_key(key, 1, 1));
    const auto before_peer = *routes.last_read(kPeer, key);
    const auto before_other = *routes.last_read(kOther, key);
    // Moves the clock on, so a refreshed read time is strictly greater than the one noted before.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RecvDataHandler handler(rig.sh, *cipher, Cipher::none());
    if (pooled) handler.set_open_pool(pool);
    std::vector<std::span<std::uint8_t>> frames(stream.begin(), stream.end());
    handler.handle_frames(frames, rig.work, key, *rig.ctx);
    EXPECT_EQ(rig.tun->written().size(), 30u) << pooled;
    // The sums in wire are of sealed lengths, so the meter must match to the byte for each source.
    // A correct total split wrongly between the two would fail here.
    EXPECT_EQ(rig.down->peer(kPeer).total, wire[kPeer]) << pooled;
    EXPECT_EQ(rig.down->peer(kOther).total, wire[kOther]) << pooled;
    EXPECT_GT(*routes.last_read(kPeer, key), before_peer) << pooled;
    EXPECT_GT(*routes.last_read(kOther, key), before_other) << pooled;
  }
}

}  // namespace
}  // namespace wexo
