// Sending ends of the TCP channel's queues: the PacketSender of one connection (packets to
// write) and the connect-request queue (connections to open). A sending end never waits: a full
// queue refuses with "通道已满，发生丢包" (would block), a closed one with "通道关闭，发生丢包"
// (connection refused), and the item is lost.
#pragma once

#include <functional>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

using Bytes = std::vector<std::uint8_t>;
using PacketChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

inline constexpr std::size_t kPacketQueueCapacity = 100;
inline constexpr std::size_t kConnectQueueCapacity = 16;

class PacketSender {
 public:
  PacketSender() = default;
  // `io` keeps the runtime (and with it the channel's executor) alive while any sender exists.
  PacketSender(std::shared_ptr<boost::asio::io_context> io, std::shared_ptr<PacketChannel> chan);

  Status try_send(std::span<const std::uint8_t> bytes) const;
  bool valid() const { return static_cast<bool>(token_); }

 private:
  // Closes the queue when the last copy of the sending end goes away.
  struct Token {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<PacketChannel> chan;
    ~Token();
  };
  std::shared_ptr<Token> token_;
};

struct ConnectRequest {
  Bytes first_packet;
  // Absent: the TCP listener's port; 0: any port.
  std::optional<std::uint16_t> local_port;
  SocketAddr destination;
  // Set for the engine core's server connections: packets flagged as from the server are only
  // believed on such a connection.
  bool to_server = false;
  // Told why the connection could not be opened (the engine core reports it to its owner).
  std::function<void(const std::string&)> on_failure;
};

using ConnectChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectRequest)>;

// Sending end of the TCP connect queue, and of the (always closed) websocket queue.
class ConnectRequestSender {
 public:
  ConnectRequestSender() = default;
  ConnectRequestSender(std::shared_ptr<boost::asio::io_context> io,
                       std::shared_ptr<ConnectChannel> chan)
      : io_(std::move(io)), chan_(std::move(chan)) {}

  void connect_tcp_server(Bytes first_packet, const SocketAddr& server,
                          std::function<void(const std::string&)> on_failure = {}) const;
  void connect_tcp_punch(Bytes first_packet, const SocketAddr& peer) const;
  // No websocket channel exists in this build: every request is refused and logged.
  void connect_ws(Bytes first_packet, const std::string& server_addr) const;

 private:
  void push(ConnectRequest req) const;
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<ConnectChannel> chan_;
};

}  // namespace wexo
