// Sockets of the transport: channel creation (main UDP sockets, their IPv6 twins and the TCP
// listener). The socket helpers other parts use later live in engine/core/net_socket.h.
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
#include "engine/core/net_socket.h"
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

}  // namespace wexo
