// Sockets of the transport: channel creation (main UDP sockets, their IPv6 twins and the TCP
// listener) and the socket helpers other parts use later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/channel/context.h"
#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

using TcpListener = boost::asio::ip::tcp::acceptor;

struct CreatedChannel {
  ChannelContextPtr context;
  // Belongs to context->io(); start_channel moves its handle into the TCP runtime.
  std::unique_ptr<TcpListener> listener;
};

Result<CreatedChannel> create_channel(const std::vector<std::uint16_t>& ports,
                                      UseChannelType use_channel_type, bool first_latency,
                                      ConnectProtocol protocol,
                                      std::optional<double> packet_loss_rate,
                                      std::uint32_t packet_delay, LocalInterface default_interface,
                                      TrafficMeterPtr up, TrafficMeterPtr down);

Result<UdpSocket> bind_udp(boost::asio::io_context& io, const SocketAddr& addr, bool v6_only,
                           LocalInterface interface);

// A socket ready to connect, on `io`; bound to `port` unless it is 0.
Result<boost::asio::ip::tcp::socket> create_tcp(boost::asio::io_context& io, bool is_ipv4,
                                                std::uint16_t port, LocalInterface interface);

Status set_ip_unicast_if(int fd, LocalInterface interface);

struct FoundInterface {
  LocalInterface interface;
  Ipv4 ipv4;
};
Result<FoundInterface> get_interface(const std::string& name);

}  // namespace wexo
