/*
 * Passes the punch plan's requests on: UDP sends and route questions go to the shared channel
 * context, TCP punches to the connect request sender.
 */
#include "engine/channel/punch_io.h"

#include <thread>

namespace wexo {

bool ChannelPunchIo::has_enough_direct_routes(Ipv4 peer) {
  return ctx_->route_table().has_enough_direct_routes(peer.to_uint());
}

Status ChannelPunchIo::send_main(std::size_t index, const SocketAddr& to,
                                 std::span<const std::uint8_t> packet) {
  return ctx_->send_udp_by_index(index, packet, to);
}

// Blocks the caller for at least 3 ms per sub socket.
void ChannelPunchIo::try_send_all(std::span<const std::uint8_t> packet, const SocketAddr& to) {
  ctx_->try_send_all(packet, to);
}

void ChannelPunchIo::connect_tcp_punch(std::vector<std::uint8_t> packet, const SocketAddr& to) {
  tcp_connect_.connect_tcp_punch(std::move(packet), to);
}

void ChannelPunchIo::pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

}  // namespace wexo
