// The punch plan's transport in a running engine: the main and sub UDP sockets and the route
// table of the channel context, and the TCP connect queue for punch connections.
#pragma once

#include <memory>

#include "engine/channel/context.h"
#include "engine/channel/sender.h"
#include "engine/nat/punch.h"

namespace wexo {

class ChannelPunchIo : public PunchIo {
 public:
  ChannelPunchIo(ChannelContextPtr ctx, ConnectRequestSender tcp_connect)
      : ctx_(std::move(ctx)), tcp_connect_(std::move(tcp_connect)) {}
  bool has_enough_direct_routes(Ipv4 peer) override;
  std::size_t main_socket_count() override { return ctx_->main_socket_count(); }
  std::size_t main_v4_count() override { return ctx_->main_v4_count(); }
  bool sub_sockets_empty() override { return ctx_->sub_sockets_empty(); }
  Status send_main(std::size_t index, const SocketAddr& to,
                   std::span<const std::uint8_t> packet) override;
  void try_send_all(std::span<const std::uint8_t> packet, const SocketAddr& to) override;
  void connect_tcp_punch(std::vector<std::uint8_t> packet, const SocketAddr& to) override;
  void pause(std::chrono::milliseconds d) override;

 private:
  ChannelContextPtr ctx_;
  ConnectRequestSender tcp_connect_;
};

}  // namespace wexo
