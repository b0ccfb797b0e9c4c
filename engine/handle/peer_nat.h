// What the receive path needs of the NAT upkeep: this member's own local endpoints (so that a
// packet from a peer is never forwarded into our own sockets, and a punch answer never goes to
// ourselves), this member's own punch description, and where a peer's description goes. The
// NAT upkeep implements it; without one nothing is local and no punch job is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/types.h"
#include "engine/proto/message.h"

namespace wexo {

class PeerNat {
 public:
  virtual ~PeerNat() = default;
  // One of our own local addresses with one of our own ports (the TCP port when `tcp`, else
  // one of the UDP ports).
  virtual bool is_local_address(bool tcp, const SocketAddr& addr) const = 0;
  // Our own local IPv4 address with one of our UDP ports / with our TCP port.
  virtual bool is_local_udp(const SocketAddr& addr) const = 0;
  virtual bool is_local_tcp(const SocketAddr& addr) const = 0;
  // Our own punch description as it stands now (`reply` is set by the caller).
  virtual PunchInfo own_punch_info() const = 0;
  // A peer's punch description: kept as that peer's NAT description and offered as a punch job
  // (`peer_initiated` when the peer started the negotiation). True when the job was queued.
  virtual bool punch_offer(std::uint32_t peer, const PunchInfo& info, bool peer_initiated) = 0;
  // The address the server saw one of our paths come from (its registration answer, an
  // AddrResponse). `index` is a main socket for UDP and a connection id for TCP, so a TCP report
  // can only name the address; `tcp_port` is set when the report also names our public TCP port.
  virtual void server_report(bool tcp, std::uint64_t index, Ipv4 ip, std::uint16_t port,
                             bool tcp_port) {}
  // A datagram on UDP socket `index` that may answer one of our address-discovery requests.
  // True when it was such an answer and is consumed.
  virtual bool stun_answer(std::uint64_t index, const SocketAddr& source,
                           std::span<const std::uint8_t> bytes) {
    return false;
  }
};
using PeerNatPtr = std::shared_ptr<PeerNat>;

// Our own endpoints as the engine knows them without NAT discovery: the configured local IPv4
// address (a loopback, multicast, broadcast or unspecified one counts as none), the local ports
// of the IPv4 main sockets and the TCP listener's port. Takes no punch job.
class LocalEndpoints : public PeerNat {
 public:
  LocalEndpoints(std::optional<Ipv4> local_ipv4, std::vector<std::uint16_t> udp_ports,
                 std::uint16_t tcp_port);
  bool is_local_address(bool tcp, const SocketAddr& addr) const override;
  bool is_local_udp(const SocketAddr& addr) const override;
  bool is_local_tcp(const SocketAddr& addr) const override;
  PunchInfo own_punch_info() const override;
  bool punch_offer(std::uint32_t, const PunchInfo&, bool) override { return false; }

 private:
  bool is_udp_port(std::uint16_t port) const;
  bool is_local_ipv4(const SocketAddr& addr) const;
  std::optional<Ipv4> local_ipv4_;
  std::vector<std::uint16_t> udp_ports_;
  std::uint16_t tcp_port_;
};

}  // namespace wexo
