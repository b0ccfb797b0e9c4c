#include "engine/nat/punch.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include <fmt/format.h>

#include "engine/util/log.h"

namespace wexo {
namespace {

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

PunchChoices PunchChoices::random() {
  return {[] { return std::uniform_int_distribution<std::size_t>(600, 799)(rng()); },
          [](std::vector<std::uint16_t>& v) { std::shuffle(v.begin(), v.end(), rng()); }};
}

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
  return {false, false, false, false};
}

Punch punch_new(std::shared_ptr<PunchIo> io, PunchModel model, NatTest nat,
                std::function<VirtualNetwork()> virtual_network,
                std::shared_ptr<const std::atomic<bool>> stop, PunchChoices choices) {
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
  if (addr.port() == p.nat.tcp_port) {
    const NatInfo own = p.nat.nat_info_snapshot();
    if (addr.address().is_v4() && own.local_ipv4 && *own.local_ipv4 == addr.address().to_v4()) {
      return;
    }
    if (addr.address().is_v6() && own.ipv6 && *own.ipv6 == addr.address().to_v6()) return;
  }
  if (addr.address().is_unspecified() || addr.port() == 0) return;
  p.io->connect_tcp_punch(std::vector<std::uint8_t>(packet.begin(), packet.end()), addr);
}

Result<std::size_t> send_ports_batch(Punch& p, std::span<const std::uint16_t> ports,
                                     std::span<const std::uint8_t> packet,
                                     const std::vector<Ipv4>& addresses, std::size_t budget) {
  if (ports.empty()) return std::size_t{0};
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
  if (count > 2) budget = std::max<std::size_t>(60, 2 * budget / count);
  const std::uint32_t f = nat.public_ports.empty() ? 0 : nat.public_ports[0];
  const std::uint32_t g = nat.public_port_range;
  if (g < 180) {
    const std::uint32_t start = f > g ? f - g : 1;
    const std::uint32_t end = std::min<std::uint32_t>(f + g, 65535);
    std::vector<std::uint16_t> window;
    for (std::uint32_t port = start; port <= end; ++port) {
      window.push_back(static_cast<std::uint16_t>(port));
    }
    p.choices.shuffle(window);
    window.resize(std::min<std::size_t>(window.size(), 60));
    auto w = send_ports_batch(p, window, packet, nat.public_ips, 60);
    if (!w) return fail(w.error());
  }
  std::size_t& cursor = p.port_cursors[ip.to_uint()];
  const std::size_t c = cursor;
  const auto& all = *p.shuffled_ports;
  const std::size_t stop_at = std::min<std::size_t>(c + budget, all.size());
  std::span<const std::uint16_t> slice(all.data() + std::min(c, all.size()),
                                       stop_at > c ? stop_at - c : 0);
  auto n = send_ports_batch(p, slice, packet, nat.public_ips, budget);
  if (!n) return fail(n.error());
  cursor = c + *n >= all.size() ? 0 : c + *n;
  return {};
}

Status cone_sends(Punch& p, std::span<const std::uint8_t> packet, const NatInfo& nat) {
  const bool cone_self = p.io->sub_sockets_empty();
  const std::size_t n = std::min(p.io->main_v4_count(), nat.public_ports.size());
  if (cone_self) {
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

  const auto own = punch_model_rights(p.punch_model);
  const auto peer = punch_model_rights(nat.punch_model);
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
    for (std::size_t i = v4_count; i < io.main_socket_count(); ++i) {
      const std::uint16_t port = nat.udp_ports[i % nat.udp_ports.size()];
      if (contains_port(p.nat.udp_ports, port) && p.nat.nat_info_snapshot().ipv6 == nat.ipv6) {
        continue;
      }
      if (p.stopped()) return fail(stopped_error());
      const SocketAddr to(*nat.ipv6, port);
      auto rs = io.send_main(i, to, packet);
      punch_log()->info("发送到ipv6地址:{},rs={} {}", addr_text(to), result_debug(rs),
                        ip.to_string());
    }
  }
  if (!v4) return {};
  if (!nat.udp_ports.empty() && nat.local_ipv4) {
    for (std::size_t i = 0; i < v4_count; ++i) {
      const std::uint16_t port = nat.udp_ports[i % nat.udp_ports.size()];
      if (contains_port(p.nat.udp_ports, port) &&
          p.nat.nat_info_snapshot().local_ipv4 == nat.local_ipv4) {
        continue;
      }
      if (p.stopped()) return fail(stopped_error());
      (void)io.send_main(i, SocketAddr(*nat.local_ipv4, port), packet);
    }
  }
  for (std::size_t i = 0; i < v4_count; ++i) {
    for (const auto u : nat.udp_ports) {
      for (const auto& a : nat.public_ips) {
        if (p.stopped()) return fail(stopped_error());
        (void)io.send_main(i, SocketAddr(a, u), packet);
        io.pause(std::chrono::milliseconds(3));
      }
    }
  }
  if (nat.nat_type == NatType::Symmetric) return symmetric_sweep(p, packet, ip, nat, count);
  return cone_sends(p, packet, nat);
}

NatInfo nat_info_new(std::vector<Ipv4> public_ips, std::vector<std::uint16_t> public_ports,
                     std::uint16_t public_port_range, std::optional<Ipv4> local_ipv4,
                     std::optional<Ipv6> ipv6, std::vector<std::uint16_t> udp_ports,
                     std::uint16_t tcp_port, std::uint16_t public_tcp_port, NatType nat_type,
                     PunchModel punch_model) {
  NatInfo n;
  std::erase_if(public_ips, [](Ipv4 a) { return !is_ipv4_non_private(a); });
  n.public_ips = std::move(public_ips);
  if (local_ipv4) {
    const auto o = local_ipv4->to_bytes();
    if ((o[0] >= 224 && o[0] <= 239) || local_ipv4->to_uint() == 0xFFFFFFFF ||
        local_ipv4->to_uint() == 0 || o[0] == 127) {
      local_ipv4.reset();
    }
  }
  if (ipv6 && (ipv6->to_bytes()[0] == 0xFF || ipv6->is_unspecified() || ipv6->is_loopback())) {
    ipv6.reset();
  }
  n.local_ipv4 = local_ipv4;
  n.ipv6 = ipv6;
  n.nat_type =
      nat_type == NatType::Cone && n.public_ips.size() < 2 ? NatType::Cone : NatType::Symmetric;
  n.public_ports = std::move(public_ports);
  n.public_port_range = public_port_range;
  n.udp_ports = std::move(udp_ports);
  n.tcp_port = tcp_port;
  n.public_tcp_port = public_tcp_port;
  n.punch_model = punch_model;
  return n;
}

namespace {

template <class T>
bool has_repeats(const std::vector<T>& v) {
  std::set<T> seen(v.begin(), v.end());
  return seen.size() != v.size();
}

bool all_ports(const std::vector<std::uint32_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint32_t p) { return p <= 65535; });
}

std::vector<std::uint16_t> ports16(const std::vector<std::uint32_t>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

Status punch_info_check(const PunchInfo& info) {
  if (info.public_ip_list.size() > kPunchInfoMaxAddresses) {
    return fail(Error::invalid_data("PunchInfo too many addresses"));
  }
  if (info.public_ports.size() > kPunchInfoMaxPorts || info.udp_ports.size() > kPunchInfoMaxPorts) {
    return fail(Error::invalid_data("PunchInfo too many ports"));
  }
  if (has_repeats(info.public_ip_list) || has_repeats(info.public_ports) ||
      has_repeats(info.udp_ports)) {
    return fail(Error::invalid_data("PunchInfo repeated entries"));
  }
  if (!all_ports(info.public_ports) || !all_ports(info.udp_ports) || info.public_port > 65535 ||
      info.public_port_range > 65535 || info.local_port > 65535 || info.ipv6_port > 65535 ||
      info.tcp_port > 65535 || info.public_tcp_port > 65535) {
    return fail(Error::invalid_data("PunchInfo port out of range"));
  }
  if (info.nat_type < 0 || info.nat_type > 1 || info.punch_model < 0 || info.punch_model > 6) {
    return fail(Error::invalid_data("PunchInfo unknown enum value"));
  }
  if (!info.ipv6.empty() && info.ipv6.size() != 16) {
    return fail(Error::invalid_data("PunchInfo ipv6 length"));
  }
  return {};
}

Result<NatInfo> nat_info_from_punch_info(const PunchInfo& info) {
  if (auto s = punch_info_check(info); !s) return fail(s.error());
  std::vector<Ipv4> ips;
  for (auto a : info.public_ip_list) ips.emplace_back(a);
  std::optional<Ipv4> local;
  if (info.local_ip != 0) local = Ipv4(info.local_ip);
  std::optional<Ipv6> v6;
  if (info.ipv6.size() == 16) {
    Ipv6::bytes_type b;
    std::copy(info.ipv6.begin(), info.ipv6.end(), b.begin());
    v6 = Ipv6(b);
  }
  return nat_info_new(
      std::move(ips), ports16(info.public_ports),
      static_cast<std::uint16_t>(info.public_port_range), local, v6, ports16(info.udp_ports),
      static_cast<std::uint16_t>(info.tcp_port), static_cast<std::uint16_t>(info.public_tcp_port),
      static_cast<NatType>(info.nat_type), static_cast<PunchModel>(info.punch_model));
}

PunchInfo punch_info_from_nat(const NatInfo& n, bool reply) {
  PunchInfo m;
  for (const auto& a : n.public_ips) m.public_ip_list.push_back(a.to_uint());
  m.public_port = n.public_ports.empty() ? 0 : n.public_ports[0];
  m.public_ports.assign(n.public_ports.begin(), n.public_ports.end());
  m.public_port_range = n.public_port_range;
  m.nat_type = static_cast<std::int32_t>(n.nat_type);
  m.local_ip = n.local_ipv4 ? n.local_ipv4->to_uint() : 0;
  m.local_port = n.udp_ports.empty() ? 0 : n.udp_ports[0];
  m.udp_ports.assign(n.udp_ports.begin(), n.udp_ports.end());
  if (n.ipv6) {
    const auto b = n.ipv6->to_bytes();
    m.ipv6.assign(b.begin(), b.end());
    m.ipv6_port = m.local_port;
  }
  m.tcp_port = n.tcp_port;
  m.public_tcp_port = n.public_tcp_port;
  m.punch_model = static_cast<std::int32_t>(n.punch_model);
  m.reply = reply;
  return m;
}

}  // namespace wexo
