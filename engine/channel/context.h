// ChannelContext: the one transport object of a running engine, shared by every engine thread.
// It owns the main UDP sockets, the symmetric-mode sub sockets, the map of open TCP connections,
// the key of the connection that leads to the server, the send settings and the route table, and
// it holds the send paths.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/channel/route.h"
#include "engine/channel/sender.h"
#include "engine/channel/traffic.h"
#include "engine/channel/udp_batch.h"
#include "engine/core/net_hooks.h"
#include "engine/core/net_socket.h"
#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

class ChannelContext {
 public:
  ChannelContext(std::shared_ptr<boost::asio::io_context> io, std::vector<UdpSocket> main_sockets,
                 std::size_t main_v4_count, UseChannelType use_channel_type, bool first_latency,
                 ConnectProtocol protocol, std::optional<double> packet_loss_rate,
                 std::uint32_t packet_delay, TrafficMeterPtr up, TrafficMeterPtr down,
                 LocalInterface default_interface);

  // Send paths. `packet` is the packet's bytes up to its data length.
  Status send_by_key(std::span<const std::uint8_t> packet, const RouteKey& key);
  Status send_to_server(std::span<const std::uint8_t> packet, const SocketAddr& server);
  // With a batch, a packet whose route is a UDP path joins the batch instead of going out now;
  // with a frame batch, one whose route (or the server fallback) is a TCP connection joins that,
  // and the route and the server's key are looked up once per batch.
  Status send_ipv4_by_id(std::span<const std::uint8_t> packet, std::uint32_t ip,
                         const SocketAddr& server, bool server_connected, UdpBatch* batch = nullptr,
                         FrameBatch* frames = nullptr);
  // Sends datagrams from UDP socket `index` (main, then sub sockets) to one address, as many per
  // system call as the system allows; a full socket buffer is waited for briefly, then the rest
  // is dropped and logged.
  void send_datagrams(std::uint64_t index, const SocketAddr& to,
                      std::span<const std::span<const std::uint8_t>> parts);
  Status send_udp_by_index(std::size_t i, std::span<const std::uint8_t> bytes,
                           const SocketAddr& to);
  void try_send_all_main(std::span<const std::uint8_t> bytes, const SocketAddr& to);
  void try_send_all(std::span<const std::uint8_t> bytes, const SocketAddr& to);
  Status send_tcp_by_key(std::span<const std::uint8_t> bytes, const RouteKey& key);
  // Records that `dropped` of `total` packets for the connection `key` were lost for `why`.
  void note_dropped(const RouteKey& key, const Error& why, std::size_t dropped,
                    std::size_t total) const;

  void set_server_route_key(const RouteKey& key);
  std::optional<RouteKey> server_route_key() const;

  Result<std::vector<std::uint16_t>> main_local_udp_ports() const;
  bool sub_sockets_empty() const;
  // For the NAT-mode switch: the sub-socket list under its write lock.
  std::unique_lock<std::shared_mutex> lock_sub_sockets() { return std::unique_lock(sub_mu_); }
  std::vector<UdpSocket>& sub_sockets_locked() { return sub_udp_sockets_; }
  void remove_route(std::uint32_t ip, const RouteKey& key) { route_table_.remove_route(ip, key); }

  // The sending end of the open connection `key`, if any (a copy: usable without the map).
  std::optional<PacketSender> tcp_sender(const RouteKey& key) const;
  // Counts bytes sent to `destination` in the traffic meter.
  void count_up(std::uint32_t destination, std::uint64_t bytes);

  // TCP connection map, written by the TCP channel.
  void tcp_sender_insert(const RouteKey& key, PacketSender sender);
  void tcp_sender_remove(const RouteKey& key);
  void tcp_senders_clear();
  // Connections the engine itself opened towards its server (see recv_data_server_handle).
  void mark_server_connection(const RouteKey& key);
  void forget_server_connection(const RouteKey& key);
  bool is_server_connection(const RouteKey& key) const;
  // Told, on the thread that saw it, when a connection to the server has ended (reset, end of
  // stream, read error or abandoned), so that the engine core need not wait for its timers to
  // notice. Set once before the channel starts.
  void set_server_loss_handler(std::function<void(const RouteKey&)> handler);
  // Gives a connection up in both directions; its read side then ends and removes it.
  void abandon_tcp_connection(const RouteKey& key);
  // The same, only while `key` still names the connection `identity` (PacketSender::identity):
  // a newer connection that took over the key is left alone. True when it was given up.
  bool abandon_tcp_connection(const RouteKey& key, const std::weak_ptr<const void>& identity);
  // The server connection `key` is taken as lost although it did not end (the server stopped
  // answering): a TCP connection is given up, and the loss handler is told at once.
  void give_up_server_connection(const RouteKey& key);

  // Packets a connection's queue cannot take wait this long for room on the adapter path before
  // the try-and-pause rule of send_ipv4_by_id applies.
  static constexpr std::chrono::microseconds kBackPressureWait{100000};

  RouteTable& route_table() { return route_table_; }
  const RouteTable& route_table() const { return route_table_; }
  std::vector<UdpSocket>& main_udp_sockets() { return main_udp_sockets_; }
  std::size_t main_socket_count() const { return main_udp_sockets_.size(); }
  std::size_t main_v4_count() const { return main_v4_count_; }
  UseChannelType use_channel_type() const { return route_table_.use_channel_type(); }
  bool first_latency() const { return route_table_.first_latency(); }
  ConnectProtocol protocol() const { return protocol_; }
  std::uint32_t packet_loss_rate() const { return packet_loss_rate_; }
  std::uint32_t packet_delay() const { return packet_delay_; }
  LocalInterface default_interface() const { return default_interface_; }
  const TrafficMeterPtr& up_traffic_meter() const { return up_; }
  const TrafficMeterPtr& down_traffic_meter() const { return down_; }
  const std::shared_ptr<boost::asio::io_context>& io() const { return io_; }

 private:
  // Whether a full TCP queue makes the caller wait (the adapter path) or refuses at once.
  enum class Wait { No, ForRoom };
  Status send_by_key(std::span<const std::uint8_t> packet, const RouteKey& key, Wait wait);
  Status send_to_server(std::span<const std::uint8_t> packet, const SocketAddr& server, Wait wait);
  Status send_tcp_by_key(std::span<const std::uint8_t> bytes, const RouteKey& key, Wait wait);
  void count_up(std::span<const std::uint8_t> packet);

  // Runtime the main sockets belong to; it never runs: the sockets are used synchronously and
  // non-blocking.
  std::shared_ptr<boost::asio::io_context> io_;
  std::vector<UdpSocket> main_udp_sockets_;
  std::size_t main_v4_count_;
  RouteTable route_table_;
  // Guards `sub_udp_sockets_`.
  mutable std::shared_mutex sub_mu_;
  std::vector<UdpSocket> sub_udp_sockets_;
  // Guards `tcp_senders_`.
  mutable std::shared_mutex tcp_mu_;
  std::unordered_map<RouteKey, PacketSender, RouteKeyHash> tcp_senders_;
  // Guards `server_route_key_` and `server_connections_`.
  mutable std::mutex key_mu_;
  std::optional<RouteKey> server_route_key_;
  std::unordered_set<RouteKey, RouteKeyHash> server_connections_;
  std::function<void(const RouteKey&)> server_loss_;
  std::uint32_t packet_loss_rate_;
  std::uint32_t packet_delay_;
  LocalInterface default_interface_;
  ConnectProtocol protocol_;
  TrafficMeterPtr up_;
  TrafficMeterPtr down_;
  std::shared_ptr<NetHooks> hooks_;
};

using ChannelContextPtr = std::shared_ptr<ChannelContext>;

// The destination virtual address of an engine packet (0 when it is too short for a header).
std::uint32_t destination_of(std::span<const std::uint8_t> packet);

// packet_loss_rate as millionths: absent 0, clamped to 0..1000000.
std::uint32_t loss_rate_millionths(std::optional<double> rate);

}  // namespace wexo
