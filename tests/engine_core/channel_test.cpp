// The channel threads on loopback: TCP frames in and out, the frame limits ending a connection,
// UDP datagrams reaching the receive entry, and the stop order.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/channel/channel.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

const auto kLoop = asio::ip::make_address("127.0.0.1");

struct Received {
  std::mutex mu;  // guards packets and keys
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<RouteKey> keys;
  bool wait(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return packets.size() >= n; });
  }
};

struct Running {
  std::shared_ptr<Received> got = std::make_shared<Received>();
  std::shared_ptr<StopManager> sm = StopManager::create(nullptr);
  ChannelContextPtr ctx;
  std::uint16_t port = 0;
  ChannelHandles handles;
  Running() {
    auto c = create_channel({0}, UseChannelType::Relay, false, ConnectProtocol::TCP, std::nullopt,
                            0, LocalInterface{0}, nullptr, nullptr);
    EXPECT_TRUE(c.has_value());
    ctx = c->context;
    port = c->listener->local_endpoint().port();
    auto got_ = got;
    auto h = start_channel(std::move(c->listener), ctx, sm,
                           [got_](std::span<std::uint8_t> p, std::span<std::uint8_t>,
                                  const RouteKey& k, ChannelContext&) {
                             std::lock_guard lock(got_->mu);
                             got_->packets.emplace_back(p.begin(), p.end());
                             got_->keys.push_back(k);
                             got_->cv.notify_all();
                           });
    EXPECT_TRUE(h.has_value());
    handles = std::move(*h);
  }
  ~Running() {
    sm->stop();
    EXPECT_TRUE(sm->wait_timeout(3s));
  }
};

std::vector<std::uint8_t> frame(std::size_t len, std::uint8_t marker = 0) {
  std::vector<std::uint8_t> f{marker, std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                              std::uint8_t(len)};
  f.resize(4 + len, 0x5A);
  return f;
}

// True when the channel closed the connection (read ends) within the limit.
bool closed_by_peer(tcp::socket& s) {
  s.non_blocking(false);
  std::array<std::uint8_t, 16> b{};
  boost::system::error_code ec;
  s.read_some(asio::buffer(b), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(TcpChannel, FrameLimitsOverAConnection) {
  struct Case {
    std::size_t len;
    std::uint8_t marker;
    bool delivered;
  };
  const Case cases[] = {
      {12, 0, true}, {65536, 0, true}, {11, 0, false}, {65537, 0, false}, {12, 1, false}};
  Running r;
  std::size_t expected = 0;
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(kLoop, r.port));
    // The channel may close the connection before a refused frame is written in full.
    boost::system::error_code write_ec;
    asio::write(s, asio::buffer(frame(c.len, c.marker)), write_ec);
    if (c.delivered) {
      ++expected;
      ASSERT_TRUE(r.got->wait(expected, 3s)) << c.len;
      std::lock_guard lock(r.got->mu);
      EXPECT_EQ(r.got->packets.back().size(), c.len);
      EXPECT_EQ(r.got->keys.back().protocol, ConnectProtocol::TCP);
    } else {
      EXPECT_TRUE(closed_by_peer(s)) << c.len << " marker " << int(c.marker);
    }
  }
}

TEST(TcpChannel, WritesQueuedPacketsAsFramesAndForgetsClosedConnections) {
  Running r;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(kLoop, r.port));
  asio::write(s, asio::buffer(frame(12)));
  ASSERT_TRUE(r.got->wait(1, 3s));
  RouteKey key;
  {
    std::lock_guard lock(r.got->mu);
    key = r.got->keys[0];
  }
  std::vector<std::uint8_t> packet(20, 0x11);
  ASSERT_TRUE(r.ctx->send_by_key(packet, key));
  std::array<std::uint8_t, 24> in{};
  asio::read(s, asio::buffer(in));
  EXPECT_EQ(in[0], 0);
  EXPECT_EQ(in[3], 20);
  EXPECT_EQ(in[4], 0x11);
  s.close();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    auto sent = r.ctx->send_tcp_by_key(packet, key);
    gone = !sent && sent.error().kind == ErrorKind::NotFound;
  }
  EXPECT_TRUE(gone);
}

TEST(TcpChannel, ConnectRequestSendsTheFirstPacketAndMarksServerConnections) {
  Running r;
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(kLoop, 0));
  r.handles.tcp_connect.connect_tcp_server(std::vector<std::uint8_t>(12, 7),
                                           SocketAddr(kLoop, server.local_endpoint().port()));
  tcp::socket s = server.accept();
  std::array<std::uint8_t, 16> in{};
  asio::read(s, asio::buffer(in));
  EXPECT_EQ(in[3], 12);
  EXPECT_EQ(in[4], 7);
  asio::write(s, asio::buffer(frame(12)));
  ASSERT_TRUE(r.got->wait(1, 3s));
  std::lock_guard lock(r.got->mu);
  EXPECT_TRUE(r.ctx->is_server_connection(r.got->keys[0]));
}

TEST(UdpChannel, DatagramsReachTheReceiveEntryWithTheirKey) {
  Running r;
  asio::io_context io;
  udp::socket s(io, udp::endpoint(kLoop, 0));
  auto ports = *r.ctx->main_local_udp_ports();
  std::vector<std::uint8_t> d(30, 3);
  s.send_to(asio::buffer(d), udp::endpoint(kLoop, ports[0]));
  ASSERT_TRUE(r.got->wait(1, 3s));
  std::lock_guard lock(r.got->mu);
  EXPECT_EQ(r.got->keys[0].protocol, ConnectProtocol::UDP);
  EXPECT_EQ(r.got->keys[0].index, 0u);
  EXPECT_EQ(r.got->keys[0].addr.port(), s.local_endpoint().port());
}

TEST(StartChannel, StopsInRegistrationOrderAndRefusesAfterStop) {
  auto sm = StopManager::create(nullptr);
  auto c = create_channel({0}, UseChannelType::Relay, false, ConnectProtocol::TCP, std::nullopt, 0,
                          LocalInterface{0}, nullptr, nullptr);
  ASSERT_TRUE(c);
  auto h = start_channel(
      std::move(c->listener), c->context, sm,
      [](std::span<std::uint8_t>, std::span<std::uint8_t>, const RouteKey&, ChannelContext&) {});
  ASSERT_TRUE(h);
  EXPECT_EQ(sm->worker_count(), 3u);
  sm->stop();
  EXPECT_TRUE(sm->wait_timeout(3s));
  auto c2 = create_channel({0}, UseChannelType::Relay, false, ConnectProtocol::TCP, std::nullopt, 0,
                           LocalInterface{0}, nullptr, nullptr);
  auto again = start_channel(
      std::move(c2->listener), c2->context, sm,
      [](std::span<std::uint8_t>, std::span<std::uint8_t>, const RouteKey&, ChannelContext&) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "stopped");
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

TEST(SwitchNatMode, SymmetricBindsSubSocketsOnceAndConeClosesThem) {
  Running r;
  ASSERT_TRUE(switch_nat_mode(*r.ctx, false, r.handles.sub_sockets));
  EXPECT_FALSE(r.ctx->sub_sockets_empty());
  ASSERT_TRUE(switch_nat_mode(*r.ctx, false, r.handles.sub_sockets));
  // A datagram to a sub socket arrives with the index after the main sockets.
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(kLoop, 0));
  std::uint16_t port;
  {
    auto lock = r.ctx->lock_sub_sockets();
    ASSERT_EQ(r.ctx->sub_sockets_locked().size(), kSymmetricSubSockets);
    port = r.ctx->sub_sockets_locked()[0].local_endpoint().port();
  }
  std::this_thread::sleep_for(50ms);
  std::vector<std::uint8_t> d(20, 1);
  s.send_to(boost::asio::buffer(d), udp::endpoint(kLoop, port));
  ASSERT_TRUE(r.got->wait(1, 3s));
  {
    std::lock_guard lock(r.got->mu);
    EXPECT_EQ(r.got->keys[0].index, r.ctx->main_socket_count());
  }
  ASSERT_TRUE(switch_nat_mode(*r.ctx, true, r.handles.sub_sockets));
  EXPECT_TRUE(r.ctx->sub_sockets_empty());
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

TEST(TcpAccept, ResourceAndAbortErrorsAreTransient) {
  namespace e = boost::asio::error;
  struct Case {
    boost::system::error_code ec;
    bool transient;
  };
  const Case cases[] = {
      {e::no_descriptors, true},
      {e::connection_aborted, true},
      {boost::system::error_code(ENFILE, boost::system::system_category()), true},
      {e::no_buffer_space, true},
      {e::bad_descriptor, false},
      {e::invalid_argument, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accept_error_transient(c.ec), c.transient) << c.ec.message();
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

// Outgoing connections leave from the engine's own port, which its listener holds as well.
TEST(TcpChannel, ServerSeesTheEnginesPortOnAnOpenedConnection) {
  Running r;
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(kLoop, 0));
  r.handles.tcp_connect.connect_tcp_server(std::vector<std::uint8_t>(12, 7),
                                           SocketAddr(kLoop, server.local_endpoint().port()));
  tcp::socket s = server.accept();
  EXPECT_EQ(s.remote_endpoint().port(), r.port);
  // The listener still takes connections on that port.
  tcp::socket in(io);
  in.connect(tcp::endpoint(kLoop, r.port));
  asio::write(in, asio::buffer(frame(12)));
  EXPECT_TRUE(r.got->wait(1, 3s));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A bounded flood of idle connections: the engine keeps at most its limit open, allocates no
// receive buffers for them, and its own server connection keeps working meanwhile.
TEST(TcpChannel, IdleFloodStaysBoundedAndTheServerConnectionWorks) {
  Running r;
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(kLoop, 0));
  r.handles.tcp_connect.connect_tcp_server(std::vector<std::uint8_t>(12, 7),
                                           SocketAddr(kLoop, server.local_endpoint().port()));
  tcp::socket to_server = server.accept();
  std::array<std::uint8_t, 16> first{};
  asio::read(to_server, asio::buffer(first));

  const std::size_t fds_before = open_descriptors();
  const std::size_t rss_before = resident_kib();
  constexpr int kFlood = 400;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < kFlood; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(kLoop, r.port), ec);
    if (!ec) flood.push_back(std::move(s));
  }
  std::this_thread::sleep_for(300ms);
  // Connections over the limit were closed by the engine at once.
  int closed = 0;
  for (auto& s : flood) {
    s.non_blocking(true);
    std::array<std::uint8_t, 1> b{};
    boost::system::error_code ec;
    s.read_some(asio::buffer(b), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
  }
  EXPECT_GE(closed, static_cast<int>(flood.size()) - kMaxAcceptedConnections);
  // Ours: the flood's own sockets, plus two descriptors per connection the engine kept.
  const std::size_t engine_fds = open_descriptors() - fds_before - flood.size();
  EXPECT_LE(engine_fds, std::size_t(2 * kMaxAcceptedConnections + 8));
  // Without lazy buffers 64 connections would hold 64 * 320 KiB.
  EXPECT_LT(resident_kib() - rss_before, 8u * 1024);

  // The server connection still carries frames both ways.
  asio::write(to_server, asio::buffer(frame(12)));
  ASSERT_TRUE(r.got->wait(1, 3s));
  RouteKey key;
  {
    std::lock_guard lock(r.got->mu);
    key = r.got->keys[0];
  }
  EXPECT_TRUE(r.ctx->is_server_connection(key));
  ASSERT_TRUE(r.ctx->send_by_key(std::vector<std::uint8_t>(20, 0x33), key));
  std::array<std::uint8_t, 24> back{};
  asio::read(to_server, asio::buffer(back));
  EXPECT_EQ(back[4], 0x33);
}

// An accepted connection that sends no valid frame in time is closed; one that did stays open.
TEST(TcpChannel, AcceptedConnectionWithoutAFrameIsClosedAfterTheLimit) {
  detail::set_first_frame_limit(300ms);
  struct Reset {
    ~Reset() { detail::set_first_frame_limit(kFirstFrameLimit); }
  } reset;
  Running r;
  asio::io_context io;
  tcp::socket silent(io), partial(io), good(io);
  silent.connect(tcp::endpoint(kLoop, r.port));
  partial.connect(tcp::endpoint(kLoop, r.port));
  good.connect(tcp::endpoint(kLoop, r.port));
  auto f = frame(12);
  asio::write(partial, asio::buffer(f.data(), 6));  // a frame that never completes
  asio::write(good, asio::buffer(f));
  ASSERT_TRUE(r.got->wait(1, 3s));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_peer(silent));
  EXPECT_TRUE(closed_by_peer(partial));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::this_thread::sleep_for(400ms);
  good.non_blocking(true);
  std::array<std::uint8_t, 1> b{};
  boost::system::error_code ec;
  good.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

// Records each batched send instead of making it.
struct RecordingHooks : NetHooks {
  struct Call {
    SocketAddr to;
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::uint8_t>> bytes;
  };
  std::vector<Call> calls;
  Status pin_ipv4_socket(int, std::uint32_t) override { return {}; }
  Result<std::vector<InterfaceEntry>> list_interfaces() override {
    return std::vector<InterfaceEntry>{};
  }
  bool sends_datagram_batches() const override { return true; }
  Result<std::size_t> send_datagrams(
      int, const SocketAddr& to, std::span<const std::span<const std::uint8_t>> parts) override {
    Call c{to, {}};
    for (auto p : parts) {
      c.sizes.push_back(p.size());
      c.bytes.emplace_back(p.begin(), p.end());
    }
    calls.push_back(std::move(c));
    return parts.size();
  }
};

ChannelContextPtr udp_context() {
  auto c = create_channel({0}, UseChannelType::All, false, ConnectProtocol::UDP, std::nullopt, 0,
                          LocalInterface{0}, nullptr, nullptr);
  EXPECT_TRUE(c.has_value());
  return c->context;
}

// Packets for UDP paths wait in the batch until the path changes, the batch is full or the
// reader flushes; each send carries one path's datagrams in order.
TEST(UdpBatch, GathersOnePathAtATimeWithinItsLimits) {
  auto hooks = std::make_shared<RecordingHooks>();
  set_net_hooks(hooks);
  auto ctx = udp_context();
  set_net_hooks(nullptr);
  const SocketAddr p1(kLoop, 4001), p2(kLoop, 4002), server(kLoop, 4000);
  const std::uint32_t ip1 = 0xC6336405, ip2 = 0xC6336406;
  ctx->route_table().add_route(ip1, Route{ConnectProtocol::UDP, 0, p1, 1, 5});
  ctx->route_table().add_route(ip2, Route{ConnectProtocol::UDP, 0, p2, 1, 5});
  UdpBatch batch;
  auto send = [&](std::uint32_t ip, std::size_t n, std::size_t len) {
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> d(len, std::uint8_t(i));
      ASSERT_TRUE(ctx->send_ipv4_by_id(d, ip, server, true, &batch));
    }
  };
  send(ip1, 3, 1400);
  EXPECT_TRUE(hooks->calls.empty());
  send(ip2, 1, 700);    // another path: the three go first
  send(ip2, 64, 1000);  // 65 for p2 in all: the first 64 go at the 65th
  send(ip2, 50, 1400);  // over 65,000 bytes: cut before the datagram that would pass them
  batch.flush(*ctx);
  batch.flush(*ctx);  // nothing left: no send
  std::vector<std::pair<SocketAddr, std::vector<std::size_t>>> got;
  for (auto& c : hooks->calls) got.emplace_back(c.to, c.sizes);
  std::vector<std::size_t> first64{700};
  first64.insert(first64.end(), 63, 1000);
  std::vector<std::size_t> next{1000};
  next.insert(next.end(), 45, 1400);  // 1000 + 45 × 1400 = 64,000
  EXPECT_EQ(got, (std::vector<std::pair<SocketAddr, std::vector<std::size_t>>>{
                     {p1, {1400, 1400, 1400}},
                     {p2, first64},
                     {p2, next},
                     {p2, std::vector<std::size_t>(5, 1400)}}));
}

// Datagrams kept in place and copies mix in one batch in their order, each with its own bytes:
// a copy no longer depends on its source, a kept one is read at the flush.
TEST(UdpBatch, InPlaceAndCopiedDatagramsMixInOrder) {
  auto hooks = std::make_shared<RecordingHooks>();
  set_net_hooks(hooks);
  auto ctx = udp_context();
  set_net_hooks(nullptr);
  const SocketAddr p1(kLoop, 4001);
  const std::uint32_t ip1 = 0xC6336405;
  ctx->route_table().add_route(ip1, Route{ConnectProtocol::UDP, 0, p1, 1, 5});
  UdpBatch batch;
  std::vector<std::vector<std::uint8_t>> slots;
  for (std::uint8_t i = 0; i < 6; ++i) slots.emplace_back(100 + i, i);
  std::vector<std::uint8_t> scratch;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const bool in_place = i % 3 != 0;
    batch.keep_in_place(in_place);
    if (in_place) {
      ASSERT_TRUE(ctx->send_ipv4_by_id(slots[i], ip1, p1, true, &batch));
    } else {
      scratch = slots[i];
      ASSERT_TRUE(ctx->send_ipv4_by_id(scratch, ip1, p1, true, &batch));
      std::fill(scratch.begin(), scratch.end(), 0xEE);  // the source is reused at once
    }
  }
  batch.flush(*ctx);
  ASSERT_EQ(hooks->calls.size(), 1u);
  EXPECT_EQ(hooks->calls[0].bytes, slots);
}

// Without a batching layer the datagrams still arrive, one send each, in order.
TEST(UdpBatch, OneByOneWithoutTheLayer) {
  auto ctx = udp_context();
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(kLoop, 0));
  const std::uint32_t ip = 0xC6336405;
  ctx->route_table().add_route(
      ip, Route{ConnectProtocol::UDP, 0, SocketAddr(kLoop, peer.local_endpoint().port()), 1, 5});
  UdpBatch batch;
  for (std::uint8_t i = 0; i < 5; ++i) {
    std::vector<std::uint8_t> d(100 + i, i);
    ASSERT_TRUE(ctx->send_ipv4_by_id(d, ip, SocketAddr(kLoop, 9), true, &batch));
  }
  peer.non_blocking(true);
  std::array<std::uint8_t, 2048> buf{};
  boost::system::error_code ec;
  peer.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "nothing leaves before the flush";
  batch.flush(*ctx);
  peer.non_blocking(false);
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto n = peer.receive(asio::buffer(buf));
    EXPECT_EQ(n, 100u + i);
    EXPECT_EQ(buf[0], i);
  }
}

// Packets for TCP connections wait in the frame batch and reach the connection's queue in one
// append per batch (or per 128 KiB), in order; the server's key is looked up once per batch.
struct TcpContext {
  ChannelContextPtr ctx;
  TrafficMeterPtr up = traffic_meter_new();
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  TcpContext() {
    auto c = create_channel({0}, UseChannelType::Relay, false, ConnectProtocol::TCP, std::nullopt,
                            0, LocalInterface{0}, up, nullptr);
    EXPECT_TRUE(c.has_value());
    ctx = c->context;
  }
  // A connection whose queue the test reads instead of a writer.
  std::shared_ptr<FrameQueue> connect(const RouteKey& key) {
    auto q = std::make_shared<FrameQueue>();
    ctx->tcp_sender_insert(key, PacketSender(io, q));
    return q;
  }
};

std::vector<std::vector<std::uint8_t>> taken(FrameQueue& q) {
  std::vector<std::uint8_t> out;
  bool oversize = false;
  std::vector<std::vector<std::uint8_t>> packets;
  if (!q.take(out, oversize)) return packets;
  for (std::size_t at = 0; at + 4 <= out.size();) {
    std::size_t len =
        (std::size_t{out[at + 1]} << 16) | (std::size_t{out[at + 2]} << 8) | out[at + 3];
    packets.emplace_back(out.begin() + at + 4, out.begin() + at + 4 + len);
    at += 4 + len;
  }
  return packets;
}

std::vector<std::uint8_t> data_to(std::uint32_t dst, std::size_t len, std::uint8_t mark) {
  std::vector<std::uint8_t> p(len, mark);
  for (int i = 0; i < 4; ++i) p[8 + i] = std::uint8_t(dst >> (24 - 8 * i));
  return p;
}

TEST(FrameBatch, RelayedPacketsReachTheServersQueueOncePerBatch) {
  TcpContext t;
  const RouteKey server_key{ConnectProtocol::TCP, 0, SocketAddr(kLoop, 29900)};
  const RouteKey other_key{ConnectProtocol::TCP, 0, SocketAddr(kLoop, 29901)};
  auto server_q = t.connect(server_key);
  auto other_q = t.connect(other_key);
  t.ctx->set_server_route_key(server_key);
  const SocketAddr server(kLoop, 29900);
  const std::uint32_t b = 0xC6336403, c = 0xC6336404;
  FrameBatch frames;
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t i = 0; i < 40; ++i) {
    sent.push_back(data_to(i % 2 ? b : c, 1400, i));
    ASSERT_TRUE(t.ctx->send_ipv4_by_id(sent.back(), i % 2 ? b : c, server, true, nullptr, &frames));
  }
  EXPECT_TRUE(taken(*server_q).empty()) << "nothing leaves before the flush";
  // The server's key is the batch's: a change shows from the next batch on.
  t.ctx->set_server_route_key(other_key);
  sent.push_back(data_to(b, 100, 99));
  ASSERT_TRUE(t.ctx->send_ipv4_by_id(sent.back(), b, server, true, nullptr, &frames));
  frames.flush(*t.ctx);
  EXPECT_EQ(taken(*server_q), sent);
  EXPECT_EQ(t.up->total(), 40u * 1400 + 100);
  EXPECT_EQ(t.up->peer(b).total, 20u * 1400 + 100);
  auto next = data_to(c, 200, 7);
  ASSERT_TRUE(t.ctx->send_ipv4_by_id(next, c, server, true, nullptr, &frames));
  frames.flush(*t.ctx);
  EXPECT_EQ(taken(*other_q), std::vector<std::vector<std::uint8_t>>{next});
  // A batch larger than its bound goes in parts, each whole and in order.
  t.ctx->set_server_route_key(server_key);
  sent.clear();
  for (std::uint8_t i = 0; i < 100; ++i) {
    sent.push_back(data_to(b, 1400, i));
    ASSERT_TRUE(t.ctx->send_ipv4_by_id(sent.back(), b, server, true, nullptr, &frames));
  }
  auto first_part = taken(*server_q);
  EXPECT_FALSE(first_part.empty());
  EXPECT_LE(first_part.size() * 1404, FrameBatch::kMaxBytes);
  frames.flush(*t.ctx);
  auto rest = taken(*server_q);
  first_part.insert(first_part.end(), rest.begin(), rest.end());
  EXPECT_EQ(first_part, sent);
}

TEST(FrameBatch, PeersOverTcpAndMissingConnections) {
  TcpContext t;
  const RouteKey server_key{ConnectProtocol::TCP, 0, SocketAddr(kLoop, 29900)};
  const RouteKey peer_key{ConnectProtocol::TCP, 0, SocketAddr(kLoop, 40000)};
  const SocketAddr server(kLoop, 29900);
  const std::uint32_t peer = 0xC6336405, gone = 0xC6336406;
  auto server_q = t.connect(server_key);
  auto peer_q = t.connect(peer_key);
  t.ctx->set_server_route_key(server_key);
  t.ctx->route_table().add_route(peer, Route{ConnectProtocol::TCP, 0, peer_key.addr, 1, 5});
  // A route whose connection is gone falls back to the server, as a single send does.
  t.ctx->route_table().add_route(gone,
                                 Route{ConnectProtocol::TCP, 0, SocketAddr(kLoop, 40001), 1, 5});
  FrameBatch frames;
  auto to_peer = data_to(peer, 300, 1), to_gone = data_to(gone, 300, 2);
  ASSERT_TRUE(t.ctx->send_ipv4_by_id(to_peer, peer, server, true, nullptr, &frames));
  ASSERT_TRUE(t.ctx->send_ipv4_by_id(to_gone, gone, server, true, nullptr, &frames));
  frames.flush(*t.ctx);
  EXPECT_EQ(taken(*peer_q), std::vector<std::vector<std::uint8_t>>{to_peer});
  EXPECT_EQ(taken(*server_q), std::vector<std::vector<std::uint8_t>>{to_gone});
  // Without the server's connection a relayed packet is refused (not found), nothing is kept;
  // while not connected it is dropped quietly.
  t.ctx->tcp_sender_remove(server_key);
  auto lost = data_to(0xC6336407, 300, 3);
  auto r = t.ctx->send_ipv4_by_id(lost, 0xC6336407, server, true, nullptr, &frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(t.ctx->send_ipv4_by_id(lost, 0xC6336407, server, false, nullptr, &frames));
  frames.flush(*t.ctx);
  EXPECT_TRUE(taken(*peer_q).empty());
}

// A queue that stays full for the whole wait takes the frames that fit; of the rest, a peer's
// connection hands its packets to the server, as a single send does, and only the server's own
// connection, with nothing behind it, drops them. Order holds on every connection.
TEST(FrameBatch, AFullQueueTakesWhatFitsAndThePeersRestGoesToTheServer) {
  constexpr std::size_t kLen = 1396, kFrame = kLen + 4, kRoom = 3, kSent = 10;
  const RouteKey server_key{ConnectProtocol::TCP, 0, SocketAddr(kLoop, 29900)};
  const RouteKey peer_key{ConnectProtocol::TCP, 0, SocketAddr(kLoop, 40000)};
  const SocketAddr server(kLoop, 29900);
  const std::uint32_t peer = 0xC6336405;
  // The filler leaves room for exactly kRoom frames (an empty queue takes any one frame).
  auto fill = [](FrameQueue& q) {
    auto filler = data_to(0xC6336499, kPacketQueueBytes - kRoom * kFrame - 4, 0xEE);
    EXPECT_EQ(q.push(filler), FrameQueue::Push::Ok);
    return filler;
  };
  struct Case {
    const char* name;
    bool to_peer;
  };
  for (const Case c : {Case{"a peer's connection", true}, Case{"the server's own", false}}) {
    SCOPED_TRACE(c.name);
    TcpContext t;
    auto server_q = t.connect(server_key);
    auto peer_q = t.connect(peer_key);
    t.ctx->set_server_route_key(server_key);
    t.ctx->route_table().add_route(peer, Route{ConnectProtocol::TCP, 0, peer_key.addr, 1, 5});
    auto& full_q = c.to_peer ? *peer_q : *server_q;
    const auto filler = fill(full_q);
    const std::uint32_t dst = c.to_peer ? peer : 0xC6336406;
    FrameBatch frames;
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < kSent; ++i) {
      sent.push_back(data_to(dst, kLen, std::uint8_t(0x40 + i)));
      ASSERT_TRUE(t.ctx->send_ipv4_by_id(sent.back(), dst, server, true, nullptr, &frames));
    }
    frames.flush(*t.ctx);
    auto got = taken(full_q);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), filler);
    got.erase(got.begin());
    const std::vector<std::vector<std::uint8_t>> fits(sent.begin(), sent.begin() + kRoom);
    const std::vector<std::vector<std::uint8_t>> rest(sent.begin() + kRoom, sent.end());
    EXPECT_EQ(got, fits) << "the frames that fit are taken, in order";
    EXPECT_EQ(taken(*server_q), c.to_peer ? rest : decltype(rest){})
        << "the rest of a peer's batch reaches the server";
    const std::size_t delivered = c.to_peer ? kSent : kRoom;
    EXPECT_EQ(t.up->total(), delivered * kLen) << "only what left is counted";
  }
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

// Hands the reader scripted batched reads, one per call, each datagram's bytes telling its
// number; past the script it empties the real socket (whose datagram woke the reader) and
// reports nothing waiting.
struct ScriptedReads : NetHooks {
  std::vector<std::size_t> reads;  // datagrams per read
  std::size_t next_read = 0;
  std::uint32_t next_datagram = 0;
  SocketAddr from{kLoop, 4000};
  Status pin_ipv4_socket(int, std::uint32_t) override { return {}; }
  Result<std::vector<InterfaceEntry>> list_interfaces() override {
    return std::vector<InterfaceEntry>{};
  }
  bool receives_datagram_batches() const override { return true; }
  Status receive_datagrams(int fd, std::span<std::uint8_t> buffer,
                           std::vector<ReceivedDatagram>& out, ReceiveDrops&) override {
    if (next_read == reads.size()) {
      std::array<std::uint8_t, 64> sink{};
      while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
      return fail(Error{ErrorKind::WouldBlock, "nothing waiting"});
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < reads[next_read]; ++i, ++next_datagram, at += 64) {
      std::fill_n(buffer.begin() + at, 64, 0);
      std::memcpy(buffer.data() + at, &next_datagram, sizeof next_datagram);
      out.push_back({at, 64, from});
    }
    ++next_read;
    return {};
  }
};

// What a receive entry that finishes batches later was handed: each packet's number (its first
// four bytes) in the order handled, the batches started and not yet finished, and how many
// packets came through the later path.
struct LaterSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> numbers;
  std::size_t pending = 0;
  std::size_t later = 0;

  bool wait(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return numbers.size() >= n; });
  }
  void note(std::span<const std::uint8_t> d) {
    std::uint32_t n = 0;
    std::memcpy(&n, d.data(), sizeof n);
    std::lock_guard lock(mu);
    numbers.push_back(n);
    cv.notify_all();
  }
};

RecvFn later_entry(const std::shared_ptr<LaterSeen>& seen) {
  RecvFn recv([seen](std::span<std::uint8_t> p, std::span<std::uint8_t>, const RouteKey&,
                     ChannelContext&) { seen->note(p); });
  recv.frames = [seen](std::span<const std::span<std::uint8_t>> f, std::span<std::uint8_t>,
                       const RouteKey&, ChannelContext&) {
    for (auto d : f) seen->note(d);
  };
  recv.frames_later = [seen](std::span<const std::span<std::uint8_t>> f, std::span<std::uint8_t>,
                             const RouteKey&, ChannelContext&) {
    {
      std::lock_guard lock(seen->mu);
      ++seen->pending;
      seen->later += f.size();
    }
    std::vector<std::span<std::uint8_t>> kept(f.begin(), f.end());
    return std::function<void()>([seen, kept] {
      {
        std::lock_guard lock(seen->mu);
        --seen->pending;
      }
      for (auto d : kept) seen->note(d);
    });
  };
  return recv;
}

void expect_all_in_order(LaterSeen& seen, std::size_t total) {
  EXPECT_TRUE(seen.wait(total, 5s)) << seen.numbers.size() << " of " << total << " handed on";
  std::lock_guard lock(seen.mu);
  std::vector<std::uint32_t> want(total);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(seen.numbers, want);
  EXPECT_EQ(seen.pending, 0u) << "every started batch is finished";
}

// A reader whose handler finishes each batch later (while it reads the next) still hands every
// datagram on once, in order, with its own bytes (the next read must not land in a batch still
// waiting), and finishes the last batch before it waits for the socket: nothing is held back.
TEST(UdpChannel, BatchesFinishedLaterArriveWholeInOrderAndNoneIsHeldBack) {
  auto hooks = std::make_shared<ScriptedReads>();
  // Small reads (handled at once) between large ones, and more large reads than the loop takes
  // per wake-up.
  hooks->reads = {40, 3, 100, 100, 1, 64, 9};
  for (int i = 0; i < 70; ++i) hooks->reads.push_back(20 + i % 7);
  std::size_t total = 0, large = 0;
  for (auto n : hooks->reads) {
    total += n;
    large += n >= RecvFn::kLaterMin ? n : 0;
  }
  set_net_hooks(hooks);
  struct Unset {
    ~Unset() { set_net_hooks(nullptr); }
  } unset;  // the receive threads take the layer as they start: it stays until they end
  auto c = create_channel({0}, UseChannelType::Relay, false, ConnectProtocol::TCP, std::nullopt, 0,
                          LocalInterface{0}, nullptr, nullptr);
  ASSERT_TRUE(c.has_value());
  auto sm = StopManager::create(nullptr);
  auto seen = std::make_shared<LaterSeen>();
  auto h = start_channel(std::move(c->listener), c->context, sm, later_entry(seen));
  ASSERT_TRUE(h.has_value());
  asio::io_context io;
  udp::socket s(io, udp::endpoint(kLoop, 0));
  const auto ports = *c->context->main_local_udp_ports();
  const std::uint8_t wake = 1;
  s.send_to(asio::buffer(&wake, 1), udp::endpoint(kLoop, ports[0]));
  expect_all_in_order(*seen, total);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->later, large) << "every large read is finished later, the small at once";
  }
  sm->stop();
  EXPECT_TRUE(sm->wait_timeout(3s));
}

// The same over a TCP stream, whose reader alternates between two buffers: frames cut by the end
// of a read (the cut carried into the other buffer) arrive whole and in order, no started batch
// is overwritten by the next read, and a burst's last batch is finished before the reader waits
// on a quiet socket.
TEST(TcpChannel, BatchesFinishedLaterArriveWholeInOrderAndNoneIsHeldBack) {
  auto c = create_channel({0}, UseChannelType::Relay, false, ConnectProtocol::TCP, std::nullopt, 0,
                          LocalInterface{0}, nullptr, nullptr);
  ASSERT_TRUE(c.has_value());
  const auto port = c->listener->local_endpoint().port();
  auto sm = StopManager::create(nullptr);
  auto seen = std::make_shared<LaterSeen>();
  auto h = start_channel(std::move(c->listener), c->context, sm, later_entry(seen));
  ASSERT_TRUE(h.has_value());
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(kLoop, port));
  std::uint32_t number = 0;
  // Bursts of frames of many lengths, written in pieces that end anywhere in a frame; after each
  // burst the socket stays quiet until all of it has been handed on.
  const std::size_t bursts[] = {3, 400, 1, 2500, 9, 1200};
  for (std::size_t burst : bursts) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < burst; ++i, ++number) {
      auto f = frame(12 + (number * 577) % 3000);
      std::memcpy(f.data() + 4, &number, sizeof number);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    for (std::size_t at = 0, piece = 1; at < bytes.size(); piece = piece * 7 % 300007) {
      const std::size_t n = std::min(bytes.size() - at, piece);
      asio::write(s, asio::buffer(bytes.data() + at, n));
      at += n;
    }
    ASSERT_TRUE(seen->wait(number, 5s))
        << "burst of " << burst << " held back: " << seen->numbers.size() << " of " << number;
  }
  expect_all_in_order(*seen, number);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_GT(seen->later, 0u) << "large reads are finished later";
  }
  sm->stop();
  EXPECT_TRUE(sm->wait_timeout(3s));
}

}  // namespace
}  // namespace wexo
