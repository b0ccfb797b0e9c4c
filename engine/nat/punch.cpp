/*
 * Sends packets toward the addresses a peer may be reached at, so that a direct path can open
 * between two hosts behind NAT. punch_peer filters the peer's report, tries TCP, then sends UDP to
 * the IPv6, local and public IPv4 addresses, and last picks symmetric_sweep or cone_sends by the
 * peer's NAT type. Sending and pausing go through PunchIo. Punch carries what lasts between calls:
 * a shuffled list of ports and a cursor for each peer, so that repeated calls work through
 * different ports. The stop flag is checked between sends and ends a punch early.
 */
#include "engine/nat/punch.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "engine/util/log.h"

namespace wexo {
namespace {

// One generator for each thread, so drawing numbers needs no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

auto punch_log() {
  return log::target("wexo::channel::punch");
}

Error stopped_error() {
  return Error::other("punch stopped");
}

bool contains_port(const std::vector<std::uint16_t>& v, std::uint16_t p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

std::string result_debug(const Status& s) {
  return s ? "Ok(())" : fmt::format("Err({})", s.error().message);
}

}  // namespace

// The sweep budget is drawn from 600 to 799, both included. Passing other functions to punch_new
// makes the sweep size and window order predictable.
PunchChoices PunchChoices::random() {
  return {[] { return std::uniform_int_distribution<std::size_t>(600, 799)(rng()); },
          [](std::vector<std::uint16_t>& v) { std::shuffle(v.begin(), v.end(), rng()); }};
}

// The values stand in the order IPv4, IPv6, TCP, UDP, so IPv4Udp is {true, false, false, true}.
PunchModelRights punch_model_rights(PunchModel m) {
  switch (m) {
    case PunchModel::All:
      return {true, true, true, true};
    case PunchModel::IPv4:
      return {true, false, true, true};
    case PunchModel::IPv6:
      return {false, true, true, true};
    case PunchModel::IPv4Tcp:
      return {true, false, true, false};
    case PunchModel::IPv4Udp:
      return {true, false, false, true};
    case PunchModel::IPv6Tcp:
      return {false, true, true, false};
    case PunchModel::IPv6Udp:
      return {false, true, false, true};
  }
  // Reached only by a value outside the enum; it grants nothing, so punch_peer then sends nothing.
  return {false, false, false, false};
}

Punch punch_new(std::shared_ptr<PunchIo> io, PunchModel model, NatTest nat,
                std::function<VirtualNetwork()> virtual_network,
                std::shared_ptr<const std::atomic<bool>> stop, PunchChoices choices) {
  // Holds 1 to 65535 once each, without port 0. The order stays fixed after the shuffle, which
  // lets a cursor resume where the last sweep ended.
  auto ports = std::make_shared<std::vector<std::uint16_t>>(65535);
  std::iota(ports->begin(), ports->end(), std::uint16_t{1});
  std::shuffle(ports->begin(), ports->end(), rng());
  Punch p;
  p.shuffled_ports = std::move(ports);
  p.io = std::move(io);
  p.nat = std::move(nat);
  p.punch_model = model;
  p.virtual_network = std::move(virtual_network);
  p.choices = std::move(choices);
  p.stop = std::move(stop);
  return p;
}

void punch_connect_tcp(Punch& p, std::span<const std::uint8_t> packet, const SocketAddr& addr) {
  if (p.stopped()) return;
  // Avoids connecting to this host itself. The snapshot is taken only when the port matches, which
  // spares the lock and the copy otherwise.
  if (addr.port() == p.nat.tcp_port) {
    const NatInfo own = p.nat.nat_info_snapshot();
    if (addr.address().is_v4() && own.local_ipv4 && *own.local_ipv4 == addr.address().to_v4()) {
      return;
    }
    if (addr.address().is_v6() && own.ipv6 && *own.ipv6 == addr.address().to_v6()) return;
  }
  // punch_peer passes public addresses with nat.tcp_port unchecked, so a peer without a TCP port
  // is turned away here.
  if (addr.address().is_unspecified() || addr.port() == 0) return;
  p.io->connect_tcp_punch(std::vector<std::uint8_t>(packet.begin(), packet.end()), addr);
}

// Returns how many leading ports were finished, for the caller to advance by. The budget counts
// port and address pairs: with two addresses and a budget of 6, ports 0 and 1 are done, the sixth
// step falls within port 2, and 2 is returned so that port 2 is tried again later.
Result<std::size_t> send_ports_batch(Punch& p, std::span<const std::uint16_t> ports,
                                     std::span<const std::uint8_t> packet,
                                     const std::vector<Ipv4>& addresses, std::size_t budget) {
  if (ports.empty()) return std::size_t{0};
  // With nowhere to send, the ports count as done, so the cursor in symmetric_sweep still moves
  // on.
  if (addresses.empty()) return ports.size();
  std::size_t k = 0;
  for (std::size_t j = 0; j < ports.size(); ++j) {
    for (const auto& a : addresses) {
      if (++k == budget) return j;
      if (p.stopped()) return fail(stopped_error());
      auto s = p.io->send_main(0, SocketAddr(a, ports[j]), packet);
      if (!s) return fail(s.error());
      p.io->pause(std::chrono::milliseconds(3));
    }
  }
  return ports.size();
}

namespace {

Status symmetric_sweep(Punch& p, std::span<const std::uint8_t> packet, Ipv4 ip, const NatInfo& nat,
                       std::size_t count) {
  std::size_t budget = p.choices.sweep_budget();
  // Later attempts cost less: a budget of 700 becomes 350 at count 4, and at count 30 the result
  // of 46 is raised to 60.
  if (count > 2) budget = std::max<std::size_t>(60, 2 * budget / count);
  const std::uint32_t f = nat.public_ports.empty() ? 0 : nat.public_ports[0];
  const std::uint32_t g = nat.public_port_range;
  // A narrow spread makes ports near the first reported one likely. With f 40000 and g 100 the
  // window is 39900 to 40100, 201 ports; with no reported port and g 0 it runs from 1 to 0 and
  // stays empty.
  if (g < 180) {
    const std::uint32_t start = f > g ? f - g : 1;
    const std::uint32_t end = std::min<std::uint32_t>(f + g, 65535);
    std::vector<std::uint16_t> window;
    // The counter is 32 bits wide because a 16-bit one would wrap after 65535 and the loop would
    // not end.
    for (std::uint32_t port = start; port <= end; ++port) {
      window.push_back(static_cast<std::uint16_t>(port));
    }
    p.choices.shuffle(window);
    // Cutting after the shuffle leaves a random sample. The min matters for short windows, which
    // resize would otherwise pad with port 0.
    window.resize(std::min<std::size_t>(window.size(), 60));
    auto w = send_ports_batch(p, window, packet, nat.public_ips, 60);
    if (!w) return fail(w.error());
  }
  std::size_t& cursor = p.port_cursors[ip.to_uint()];
  const std::size_t c = cursor;
  const auto& all = *p.shuffled_ports;
  // The slice is cut at the end of the list: from cursor 65000 with a budget of 700 it holds 535
  // ports.
  const std::size_t stop_at = std::min<std::size_t>(c + budget, all.size());
  std::span<const std::uint16_t> slice(all.data() + std::min(c, all.size()),
                                       stop_at > c ? stop_at - c : 0);
  auto n = send_ports_batch(p, slice, packet, nat.public_ips, budget);
  // Returning before the cursor is written means a failed or stopped sweep repeats the same ports
  // next time.
  if (!n) return fail(n.error());
  // Moves past finished ports only, and starts over at 0 once the list is used up.
  cursor = c + *n >= all.size() ? 0 : c + *n;
  return {};
}

Status cone_sends(Punch& p, std::span<const std::uint8_t> packet, const NatInfo& nat) {
  const bool cone_self = p.io->sub_sockets_empty();
  // The smaller count keeps i valid both as a main socket index and as an index into the peer's
  // ports.
  const std::size_t n = std::min(p.io->main_v4_count(), nat.public_ports.size());
  if (cone_self) {
    // Without sub sockets, main socket i is paired with the peer's port i.
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& a : nat.public_ips) {
        if (nat.public_ports[i] == 0 || a.is_unspecified()) continue;
        if (p.stopped()) return fail(stopped_error());
        auto s = p.io->send_main(i, SocketAddr(a, nat.public_ports[i]), packet);
        if (!s) return s;
        p.io->pause(std::chrono::milliseconds(2));
      }
    }
    return {};
  }
  // With sub sockets present, one packet per address goes out through try_send_all, to the peer's
  // first public port only.
  if (n >= 1) {
    for (const auto& a : nat.public_ips) {
      if (nat.public_ports[0] == 0 || a.is_unspecified()) continue;
      if (p.stopped()) return fail(stopped_error());
      p.io->try_send_all(packet, SocketAddr(a, nat.public_ports[0]));
      p.io->pause(std::chrono::milliseconds(2));
    }
  }
  return {};
}

}  // namespace

// nat is taken by value because the filters below edit it. Success means the sends were made or
// not needed, not that a path opened.
Status punch_peer(Punch& p, std::span<const std::uint8_t> packet, Ipv4 ip, NatInfo nat, bool tcp,
                  std::size_t count) {
  PunchIo& io = *p.io;
  if (io.has_enough_direct_routes(ip)) {
    punch_log()->info("已打洞成功,无需打洞:{}", ip.to_string());
    return {};
  }
  const VirtualNetwork vnet = p.virtual_network();
  std::erase_if(nat.public_ips,
                [&](Ipv4 a) { return !is_ipv4_global(a, p.nat.policy) || vnet.contains(a); });
  std::erase(nat.public_ports, std::uint16_t{0});
  std::erase(nat.udp_ports, std::uint16_t{0});
  if (nat.local_ipv4 && vnet.contains(*nat.local_ipv4)) nat.local_ipv4.reset();
  if (nat.local_ipv4) {
    const auto nets = p.local_networks ? p.local_networks() : std::vector<Ipv4Net>{};
    if (std::none_of(nets.begin(), nets.end(),
                     [&](const Ipv4Net& n) { return n.contains(*nat.local_ipv4); })) {
      nat.local_ipv4.reset();
    }
  }

  const auto own = punch_model_rights(p.punch_model);
  const auto peer = punch_model_rights(nat.punch_model);
  // Both sides must allow a family or protocol; if one is IPv4 only and the other IPv6 only,
  // neither flag is set.
  const bool v4 = own.ipv4 && peer.ipv4, v6 = own.ipv6 && peer.ipv6;
  if (tcp && own.tcp && peer.tcp) {
    if (v6 && nat.tcp_port != 0 && nat.ipv6) {
      punch_connect_tcp(p, packet, SocketAddr(*nat.ipv6, nat.tcp_port));
    }
    if (v4) {
      if (nat.tcp_port != 0 && nat.local_ipv4) {
        punch_connect_tcp(p, packet, SocketAddr(*nat.local_ipv4, nat.tcp_port));
      }
      for (const auto& a : nat.public_ips)
        punch_connect_tcp(p, packet, SocketAddr(a, nat.tcp_port));
      // A cone NAT keeps one public port for all destinations, so the port seen by a server is
      // worth trying. A symmetric NAT would use another one toward this host.
      if (nat.nat_type == NatType::Cone && nat.public_tcp_port != 0) {
        for (const auto& a : nat.public_ips) {
          punch_connect_tcp(p, packet, SocketAddr(a, nat.public_tcp_port));
        }
      }
    }
  }
  if (!own.udp || !peer.udp) return {};
  if (p.stopped()) return fail(stopped_error());

  const std::size_t v4_count = io.main_v4_count();
  if (v6 && !nat.udp_ports.empty() && nat.ipv6) {
    // IPv6 sockets follow the IPv4 ones in the index. The modulo spreads them over the peer's
    // ports: with three ports, socket 2 takes entry 2 and socket 3 entry 0.
    for (std::size_t i = v4_count; i < io.main_socket_count(); ++i) {
      const std::uint16_t port = nat.udp_ports[i % nat.udp_ports.size()];
      if (contains_port(p.nat.udp_ports, port) && p.nat.nat_info_snapshot().ipv6 == nat.ipv6) {
        continue;
      }
      if (p.stopped()) return fail(stopped_error());
      const SocketAddr to(*nat.ipv6, port);
      // A failed send is only logged, so a host without IPv6 still goes on to IPv4.
      auto rs = io.send_main(i, to, packet);
      punch_log()->info("发送到ipv6地址:{},rs={} {}", addr_text(to), result_debug(rs),
                        ip.to_string());
    }
  }
  if (!v4) return {};
  if (!nat.udp_ports.empty() && nat.local_ipv4) {
    for (std::size_t i = 0; i < v4_count; ++i) {
      const std::uint16_t port = nat.udp_ports[i % nat.udp_ports.size()];
      // The same port and the same local address mean the target is this host itself, so the
      // packet is skipped.
      if (contains_port(p.nat.udp_ports, port) &&
          p.nat.nat_info_snapshot().local_ipv4 == nat.local_ipv4) {
        continue;
      }
      if (p.stopped()) return fail(stopped_error());
      (void)io.send_main(i, SocketAddr(*nat.local_ipv4, port), packet);
    }
  }
  // Tries the peer's local port numbers on its public addresses, which works where the NAT keeps
  // port numbers. Two sockets, two ports and one address make four sends and 12 ms of pauses.
  for (std::size_t i = 0; i < v4_count; ++i) {
    for (const auto u : nat.udp_ports) {
      for (const auto& a : nat.public_ips) {
        if (p.stopped()) return fail(stopped_error());
        (void)io.send_main(i, SocketAddr(a, u), packet);
        io.pause(std::chrono::milliseconds(3));
      }
    }
  }
  // From here on a failed send_main ends the punch with its error, unlike the sends above, whose
  // results do not stop it.
  if (nat.nat_type == NatType::Symmetric) return symmetric_sweep(p, packet, ip, nat, count);
  return cone_sends(p, packet, nat);
}

}  // namespace wexo
