/*
 * Opens non-blocking UDP and TCP sockets, looks up interfaces by name and waits for a UDP socket
 * with a time limit. IPv4 sockets are pinned through the installed net hooks before they are
 * bound; for IPv6 the interface argument is not used. System errors are returned as results, but a
 * failed pin is only logged.
 */
#include "engine/core/net_socket.h"

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>

#include "engine/core/net_hooks.h"
#include "engine/util/io_error.h"
#include "engine/util/log.h"

namespace wexo {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {
std::shared_ptr<spdlog::logger> lg_socket() {
  static auto l = log::target("wexo::channel::socket");
  return l;
}
}  // namespace

Status set_ip_unicast_if(int fd, LocalInterface interface) {
  // Index 0 means no particular interface, so the hooks are not consulted.
  if (interface.index == 0) return {};
  auto r = net_hooks()->pin_ipv4_socket(fd, interface.index);
  if (!r)
    return fail(Error::other(
        fmt::format("Failed to set IP_UNICAST_IF: {} {}", r.error().message, interface.index)));
  return {};
}

Result<UdpSocket> bind_udp(asio::io_context& io, const SocketAddr& addr, bool v6_only,
                           LocalInterface interface) {
  boost::system::error_code ec;
  UdpSocket s(io);
  s.open(addr.protocol(), ec);
  if (ec) return fail(io_error(ec));
  if (addr.address().is_v6()) {
    // Must come before bind, since the system refuses to change this option on a bound socket.
    s.set_option(asio::ip::v6_only(v6_only), ec);
    if (ec)
      return fail(Error::other("set_only_v6 failed: " + addr_text(addr)).with_cause(io_error(ec)));
  } else if (auto pinned = set_ip_unicast_if(s.native_handle(), interface); !pinned) {
    // The socket is still used, with its route left to the system.
    lg_socket()->warn("set_ip_unicast_if {}", pinned.error().message);
  }
  s.non_blocking(true, ec);
  if (ec) return fail(io_error(ec));
  s.bind(addr, ec);
  if (ec) return fail(io_error(ec));
  return s;
}

Result<tcp::socket> create_tcp(asio::io_context& io, bool is_ipv4, std::uint16_t port,
                               LocalInterface interface) {
  boost::system::error_code ec;
  tcp::socket s(io);
  s.open(is_ipv4 ? tcp::v4() : tcp::v6(), ec);
  if (ec) return fail(io_error(ec));
  if (is_ipv4) {
    if (auto pinned = set_ip_unicast_if(s.native_handle(), interface); !pinned)
      lg_socket()->warn("set_ip_unicast_if {}", pinned.error().message);
  }
  // With port 0 the socket stays unbound and the system picks a local port on connect.
  if (port != 0) {
    // The listener holds the same port: Linux lets a second socket bind it only when both
    // ask for port sharing (and belong to the same user).
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.set_option(ReusePort(true), ec);
    if (ec) return fail(Error::other("set_reuse_address").with_cause(io_error(ec)));
    if (!is_ipv4) s.set_option(asio::ip::v6_only(true), ec);
    tcp::endpoint ep(is_ipv4 ? asio::ip::address(asio::ip::address_v4::any())
                             : asio::ip::address(asio::ip::address_v6::any()),
                     port);
    s.bind(ep, ec);
    if (ec) return fail(io_error(ec));
  }
  s.non_blocking(true, ec);
  if (ec) return fail(io_error(ec));
  s.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(io_error(ec));
  return s;
}

// An interface without an IPv4 address is passed over and ends in the same error as an unknown
// name. Of several addresses the first listed is taken.
Result<FoundInterface> get_interface(const std::string& name) {
  auto list = net_hooks()->list_interfaces();
  if (!list) return fail(list.error());
  for (const auto& e : *list) {
    if (e.name == name && !e.ipv4.empty())
      return FoundInterface{LocalInterface{e.index}, e.ipv4.front()};
  }
  return fail(Error::other(fmt::format("No network card with name {} found", name)));
}

void wait_readable(asio::io_context& io, UdpSocket& s, std::chrono::steady_clock::duration d) {
  bool ready = false;
  s.async_wait(UdpSocket::wait_read, [&](const boost::system::error_code&) { ready = true; });
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  io.restart();
  io.run_for(d);
  if (!ready) {
    // The pending handler refers to the local `ready`, so it has to be cancelled and run to
    // completion before this function returns.
    s.cancel();
    io.restart();
    io.run();
  }
}

}  // namespace wexo
