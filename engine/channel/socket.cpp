/*
 * Opens the UDP sockets and the TCP listener of a channel on one io_context. Each requested port
 * gets an IPv4 socket and, where the system has IPv6, an IPv6 socket on the same port number. The
 * sockets go into the shared context, whose first local UDP port is then used for the TCP
 * listener. An error on the way returns early, and the sockets opened so far are closed by their
 * destructors.
 */
#include "engine/channel/socket.h"

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>

#include "engine/util/io_error.h"
#include "engine/util/log.h"

namespace wexo {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {
std::shared_ptr<spdlog::logger> lg_channel() {
  static auto l = log::target("wexo::channel");
  return l;
}

constexpr int kRecvBuffer = 2 * 1024 * 1024;

// Opening a socket is the whole test; nothing is bound. On failure the channel runs on IPv4 alone.
bool ipv6_usable() {
  asio::io_context io;
  udp::socket probe(io);
  boost::system::error_code ec;
  probe.open(udp::v6(), ec);
  if (ec) {
    lg_channel()->warn("{}", ec.message());
    return false;
  }
  return true;
}

bool root_is_addr_in_use(const Error& e) {
  return e.kind == ErrorKind::AddrInUse;
}

Result<tcp::acceptor> listen_tcp(asio::io_context& io, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(ep.protocol(), ec);
  if (ec) return fail(io_error(ec));
  if (ep.address().is_v6()) {
    // Lets the one IPv6 listener accept IPv4 connections too, so no second acceptor is needed.
    a.set_option(asio::ip::v6_only(false), ec);
    if (ec)
      return fail(
          Error::other("set_only_v6 failed: " + addr_text(SocketAddr(ep.address(), ep.port())))
              .with_cause(io_error(ec)));
  }
  // Both reuse options must be set before bind to have an effect on it.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.set_option(ReusePort(true), ec);
  if (ec) return fail(Error::other("set_reuse_address").with_cause(io_error(ec)));
  a.bind(ep, ec);
  if (ec) return fail(io_error(ec));
  a.listen(128, ec);
  if (ec) return fail(io_error(ec));
  a.non_blocking(true, ec);
  if (ec) return fail(io_error(ec));
  return a;
}

}  // namespace

Result<CreatedChannel> create_channel(const std::vector<std::uint16_t>& ports,
                                      UseChannelType use_channel_type, bool first_latency,
                                      ConnectProtocol protocol,
                                      std::optional<double> packet_loss_rate,
                                      std::uint32_t packet_delay, LocalInterface default_interface,
                                      TrafficMeterPtr up, TrafficMeterPtr down) {
  auto io = std::make_shared<asio::io_context>();
  const bool v6 = ipv6_usable();
  std::vector<UdpSocket> v4s, v6s;
  const auto any4 = asio::ip::address(asio::ip::address_v4::any());
  const auto any6 = asio::ip::address(asio::ip::address_v6::any());
  for (std::uint16_t p : ports) {
    for (int r = 0;; ++r) {
      SocketAddr a4(any4, p);
      auto s4 = bind_udp(*io, a4, true, default_interface);
      if (!s4) return fail(Error::other(addr_text(a4)).with_cause(s4.error()));
      if (!v6) {
        v4s.push_back(std::move(*s4));
        break;
      }
      boost::system::error_code ec;
      s4->set_option(asio::socket_base::receive_buffer_size(kRecvBuffer), ec);
      if (ec) lg_channel()->warn("set_recv_buffer_size {}", ec.message());
      // Port 0 makes the system choose, so the real number is read back: if IPv4 got 40123, IPv6
      // must bind 40123 as well.
      auto local = s4->local_endpoint(ec);
      if (ec) return fail(io_error(ec));
      SocketAddr a6(any6, local.port());
      auto s6 = bind_udp(*io, a6, true, default_interface);
      if (!s6) {
        // Only a random port that is taken on the IPv6 side is worth another try. Rounds 0 to 10
        // may start over, and a failure in round 11, the twelfth attempt, is returned.
        if (p != 0 || r > 10 || !root_is_addr_in_use(s6.error()))
          return fail(Error::other(addr_text(a6)).with_cause(s6.error()));
        continue;  // a new random port for both
      }
      s6->set_option(asio::socket_base::receive_buffer_size(kRecvBuffer), ec);
      if (ec) lg_channel()->warn("set_recv_buffer_size {}", ec.message());
      v4s.push_back(std::move(*s4));
      v6s.push_back(std::move(*s6));
      break;
    }
  }
  // IPv4 sockets come first and the count marks where IPv6 begins: two ports with IPv6 give four
  // sockets and a count of 2.
  const std::size_t v4_count = v4s.size();
  std::vector<UdpSocket> all;
  for (auto& s : v4s) all.push_back(std::move(s));
  for (auto& s : v6s) all.push_back(std::move(s));
  auto ctx = std::make_shared<ChannelContext>(
      io, std::move(all), v4_count, use_channel_type, first_latency, protocol, packet_loss_rate,
      packet_delay, std::move(up), std::move(down), default_interface);
  auto udp_ports = ctx->main_local_udp_ports();
  if (!udp_ports) return fail(udp_ports.error());
  const std::uint16_t port = udp_ports->front();
  tcp::endpoint ep(v6 ? any6 : any4, port);
  auto listener = listen_tcp(*io, ep);
  if (!listener) {
    if (ports.front() == 0) {
      lg_channel()->warn("监听tcp端口失败 {},重试一次",
                         addr_text(SocketAddr(ep.address(), ep.port())));
      // Reached when the first requested port was 0, so the caller did not insist on a number.
      // With IPv6 the system picks a new TCP port, which may differ from the UDP one; with IPv4
      // alone the same port is tried again.
      tcp::endpoint retry(v6 ? any6 : any4, v6 ? 0 : port);
      listener = listen_tcp(*io, retry);
      if (!listener)
        return fail(
            Error::other("bind failed: " + addr_text(SocketAddr(retry.address(), retry.port())))
                .with_cause(listener.error()));
    } else {
      return fail(Error::other(fmt::format("{},bind failed: {}", listener.error().message,
                                           addr_text(SocketAddr(ep.address(), ep.port())))));
    }
  }
  return CreatedChannel{ctx, std::make_unique<tcp::acceptor>(std::move(*listener))};
}

}  // namespace wexo
