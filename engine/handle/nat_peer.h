// The receive path's view of the NAT upkeep (PeerNat) over the engine's NatTest and punch job
// hand-off: own endpoints and punch description from the shared NatInfo, and a peer's punch
// description checked against its bounds before it becomes a punch job.
#pragma once

#include <atomic>
#include <memory>

#include "engine/handle/peer_nat.h"
#include "engine/nat/nat.h"
#include "engine/nat/punch_jobs.h"

namespace wexo {

class NatPeer : public PeerNat {
 public:
  NatPeer(NatTest nat, std::shared_ptr<PunchSender> sender);
  bool is_local_address(bool tcp, const SocketAddr& addr) const override;
  bool is_local_udp(const SocketAddr& addr) const override;
  bool is_local_tcp(const SocketAddr& addr) const override;
  PunchInfo own_punch_info() const override;
  bool punch_offer(std::uint32_t peer, const PunchInfo& info, bool peer_initiated) override;
  void server_report(bool tcp, std::uint64_t index, Ipv4 ip, std::uint16_t port,
                     bool tcp_port) override;
  bool stun_answer(std::uint64_t index, const SocketAddr& source,
                   std::span<const std::uint8_t> bytes) override;
  // Punch descriptions refused for their size, repeats or values.
  std::uint64_t refused() const { return refused_.load(); }

 private:
  NatTest nat_;
  std::shared_ptr<PunchSender> sender_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace wexo
