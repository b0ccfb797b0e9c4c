#include "engine/channel/sender.h"

#include "engine/util/log.h"

namespace wexo {

namespace {
std::shared_ptr<spdlog::logger> lg() {
  static auto l = log::target("wexo::channel::sender");
  return l;
}
}  // namespace

PacketSender::PacketSender(std::shared_ptr<boost::asio::io_context> io,
                           std::shared_ptr<PacketChannel> chan)
    : token_(std::make_shared<Token>()) {
  // Filled in place: a temporary Token would close the queue when it went away.
  token_->io = std::move(io);
  token_->chan = std::move(chan);
}

PacketSender::Token::~Token() {
  if (chan) chan->close();
}

Status PacketSender::try_send(std::span<const std::uint8_t> bytes) const {
  if (!token_ || !token_->chan->is_open())
    return fail(Error{ErrorKind::ConnectionRefused, "通道关闭，发生丢包"});
  if (!token_->chan->try_send(boost::system::error_code{}, Bytes(bytes.begin(), bytes.end()))) {
    if (!token_->chan->is_open())
      return fail(Error{ErrorKind::ConnectionRefused, "通道关闭，发生丢包"});
    return fail(Error{ErrorKind::WouldBlock, "通道已满，发生丢包"});
  }
  return {};
}

void ConnectRequestSender::push(ConnectRequest req) const {
  auto dest = req.destination;
  if (!chan_ || !chan_->try_send(boost::system::error_code{}, std::move(req))) {
    lg()->warn("try_connect_tcp failed {}", addr_text(dest));
  }
}

void ConnectRequestSender::connect_tcp_server(
    Bytes first_packet, const SocketAddr& server,
    std::function<void(const std::string&)> on_failure) const {
  push(ConnectRequest{std::move(first_packet), std::nullopt, server, true, std::move(on_failure)});
}

void ConnectRequestSender::connect_tcp_punch(Bytes first_packet, const SocketAddr& peer) const {
  push(ConnectRequest{std::move(first_packet), std::uint16_t{0}, peer, false});
}

void ConnectRequestSender::connect_ws(Bytes, const std::string&) const {
  lg()->warn("try_connect_ws failed");
}

}  // namespace wexo
