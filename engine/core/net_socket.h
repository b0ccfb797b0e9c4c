// Sockets bound and pinned to a local interface through the net hooks, and the interface
// lookup by name: what the transport and the server address resolution both open sockets with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

using UdpSocket = boost::asio::ip::udp::socket;
// Port sharing between the TCP listener and the engine's outgoing connections from its port.
using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Result<UdpSocket> bind_udp(boost::asio::io_context& io, const SocketAddr& addr, bool v6_only,
                           LocalInterface interface);

// A socket ready to connect, on `io`; bound to `port` unless it is 0.
Result<boost::asio::ip::tcp::socket> create_tcp(boost::asio::io_context& io, bool is_ipv4,
                                                std::uint16_t port, LocalInterface interface);

Status set_ip_unicast_if(int fd, LocalInterface interface);

// Waits at most `d` for the non-blocking socket `s` (served by `io`, which runs nothing else) to
// become readable; returns early when it does.
void wait_readable(boost::asio::io_context& io, UdpSocket& s,
                   std::chrono::steady_clock::duration d);

struct FoundInterface {
  LocalInterface interface;
  Ipv4 ipv4;
};
Result<FoundInterface> get_interface(const std::string& name);

}  // namespace wexo
