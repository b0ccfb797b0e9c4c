// Punch sending: one job names a peer by its virtual address and describes its NAT situation;
// the punch packet goes to every address where the peer might be reached (TCP ports, IPv6,
// local IPv4, public addresses, and for a symmetric peer a window and a sweep over guessed
// ports). The transport comes in through PunchIo, so the plan is the same code in the engine
// and under a recording fake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/nat/nat.h"
#include "engine/proto/message.h"

namespace wexo {

class PunchIo {
 public:
  virtual ~PunchIo() = default;
  virtual bool has_enough_direct_routes(Ipv4 peer) = 0;
  // All main sockets, the IPv4 ones first (their IPv6 twins follow).
  virtual std::size_t main_socket_count() = 0;
  virtual std::size_t main_v4_count() = 0;
  virtual bool sub_sockets_empty() = 0;
  // Sends from main socket `index`; a missing socket is the error "overflow".
  virtual Status send_main(std::size_t index, const SocketAddr& to,
                           std::span<const std::uint8_t> packet) = 0;
  // Every IPv4 main socket and every sub socket; failures are logged by the transport.
  virtual void try_send_all(std::span<const std::uint8_t> packet, const SocketAddr& to) = 0;
  // Queues a TCP connection that carries the packet as its first frame.
  virtual void connect_tcp_punch(std::vector<std::uint8_t> packet, const SocketAddr& to) = 0;
  virtual void pause(std::chrono::milliseconds d) = 0;
};

struct VirtualNetwork {
  Ipv4 netmask;
  Ipv4 network;
  bool contains(Ipv4 a) const { return (a.to_uint() & netmask.to_uint()) == network.to_uint(); }
};

// The random parts of a plan: the sweep budget (600 to 799) and the window's shuffle.
struct PunchChoices {
  std::function<std::size_t()> sweep_budget;
  std::function<void(std::vector<std::uint16_t>&)> shuffle;
  static PunchChoices random();
};

struct PunchModelRights {
  bool ipv4, ipv6, tcp, udp;
};
PunchModelRights punch_model_rights(PunchModel m);

class Punch {
 public:
  std::shared_ptr<const std::vector<std::uint16_t>> shuffled_ports;
  std::unordered_map<std::uint32_t, std::size_t> port_cursors;
  std::shared_ptr<PunchIo> io;
  NatTest nat;
  PunchModel punch_model = PunchModel::All;
  std::function<VirtualNetwork()> virtual_network;
  PunchChoices choices;
  // This member's own local networks: a peer's local address is punched only inside one of them
  // (anything else is not on our LAN, and a peer must not aim our datagrams at our LAN).
  std::function<std::vector<Ipv4Net>()> local_networks = host_local_networks;
  // Set when the engine stops: no datagram or connection is started after it.
  std::shared_ptr<const std::atomic<bool>> stop;

  bool stopped() const { return stop && stop->load(); }
};

Punch punch_new(std::shared_ptr<PunchIo> io, PunchModel model, NatTest nat,
                std::function<VirtualNetwork()> virtual_network,
                std::shared_ptr<const std::atomic<bool>> stop = nullptr,
                PunchChoices choices = PunchChoices::random());

Status punch_peer(Punch& p, std::span<const std::uint8_t> packet, Ipv4 ip, NatInfo nat, bool tcp,
                  std::size_t count);
void punch_connect_tcp(Punch& p, std::span<const std::uint8_t> packet, const SocketAddr& addr);
Result<std::size_t> send_ports_batch(Punch& p, std::span<const std::uint16_t> ports,
                                     std::span<const std::uint8_t> packet,
                                     const std::vector<Ipv4>& addresses, std::size_t budget);

NatInfo nat_info_new(std::vector<Ipv4> public_ips, std::vector<std::uint16_t> public_ports,
                     std::uint16_t public_port_range, std::optional<Ipv4> local_ipv4,
                     std::optional<Ipv6> ipv6, std::vector<std::uint16_t> udp_ports,
                     std::uint16_t tcp_port, std::uint16_t public_tcp_port, NatType nat_type,
                     PunchModel punch_model);

// Bounds on what a peer may ask us to punch, above what a member really has: one UDP port and
// one public port per IPv4 main socket (the client runs two), and the few public addresses its
// NAT shows (a NAT test asks at most five servers). Within them a punch job stays bounded; the
// sender's own lists are cut to them (punch_info_from_nat), so no honest message is refused.
inline constexpr std::size_t kPunchInfoMaxAddresses = 16;
inline constexpr std::size_t kPunchInfoMaxPorts = 32;
// Counts and ports in range. Zeros (ports not learnt yet) and repeats are legal.
Status punch_info_check(const PunchInfo& info);
// A checked PunchInfo as the peer's NatInfo: the single public_port / local_port when a list is
// empty, a nat_type other than 1 as Symmetric, an unknown punch_model as All, ipv6 only when it
// holds 16 bytes.
Result<NatInfo> nat_info_from_punch_info(const PunchInfo& info);
// The own NatInfo as the PunchInfo that the negotiation sends, its lists within the bounds.
PunchInfo punch_info_from_nat(const NatInfo& n, bool reply);

}  // namespace wexo
