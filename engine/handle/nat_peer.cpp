/*
 * Answers the receive path's NAT questions from the shared NatTest. Addresses are reduced to plain
 * IPv4 before they are compared, a peer's description must convert to NAT info before it reaches
 * the punch queue, and server reports and discovery answers are passed on to NatTest.
 */
#include "engine/handle/nat_peer.h"

#include "engine/nat/stun.h"
#include "engine/util/log.h"

namespace wexo {
namespace {

// Sources may arrive as IPv4-mapped IPv6 on dual-stack sockets.
SocketAddr plain(const SocketAddr& a) {
  // The order of the tests matters: to_v6() throws on an IPv4 address, and the v4_mapped
  // conversion throws on an unmapped one. A mapped ::ffff:a.b.c.d becomes a.b.c.d with its port
  // kept.
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped()) {
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.address().to_v6()),
            a.port()};
  }
  return a;
}

}  // namespace

NatPeer::NatPeer(NatTest nat, std::shared_ptr<PunchSender> sender)
    : nat_(std::move(nat)), sender_(std::move(sender)) {}

bool NatPeer::is_local_address(bool tcp, const SocketAddr& addr) const {
  return nat_.is_local_address(tcp, plain(addr));
}

bool NatPeer::is_local_udp(const SocketAddr& addr) const {
  return nat_.is_local_udp(plain(addr));
}

bool NatPeer::is_local_tcp(const SocketAddr& addr) const {
  return nat_.is_local_tcp(plain(addr));
}

PunchInfo NatPeer::own_punch_info() const {
  return punch_info_from_nat(nat_.nat_info_snapshot(), false);
}

bool NatPeer::punch_offer(std::uint32_t peer, const PunchInfo& info, bool peer_initiated) {
  auto nat = nat_info_from_punch_info(info);
  if (!nat) {
    // fetch_add returns the old count, so the first refusal logs 1 and concurrent refusals log
    // different numbers.
    const auto n = refused_.fetch_add(1) + 1;
    log::target("wexo::handle::recv_data")
        ->debug("punch info from {} refused: {} ({} so far)", Ipv4(peer).to_string(),
                nat.error().message, n);
    return false;
  }
  // Without a sender the answer is false, as for a job not queued.
  return sender_ && sender_->send(peer_initiated, Ipv4(peer), std::move(*nat));
}

void NatPeer::server_report(bool tcp, std::uint64_t index, Ipv4 ip, std::uint16_t port,
                            bool tcp_port) {
  if (!tcp) {
    nat_.nat_update_addr(static_cast<std::size_t>(index), ip, port);
    return;
  }
  nat_.nat_update_tcp_report(ip);
  if (tcp_port) nat_.update_public_tcp_port(port);
}

bool NatPeer::stun_answer(std::uint64_t index, const SocketAddr& source,
                          std::span<const std::uint8_t> bytes) {
  return stun_recv_data(nat_, static_cast<std::size_t>(index), source, bytes);
}

}  // namespace wexo
