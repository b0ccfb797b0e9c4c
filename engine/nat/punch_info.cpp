// A peer's PunchInfo as the NatInfo the punch plan works on, and the own NatInfo as the PunchInfo
// the negotiation sends. Pure conversions (no logging, no sockets), so the fuzz targets build them.
#include <algorithm>

#include "engine/nat/punch.h"

namespace wexo {
namespace {

// PunchInfo carries ports as 32-bit numbers, and this test has to pass before ports16 narrows
// them. An empty list passes.
bool in_port_range(const std::vector<std::uint32_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint32_t p) { return p <= 65535; });
}

// Narrows without a check of its own: 65536 would silently become 0. That is why
// nat_info_from_punch_info runs punch_info_check first.
std::vector<std::uint16_t> ports16(const std::vector<std::uint32_t>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

NatInfo nat_info_new(std::vector<Ipv4> public_ips, std::vector<std::uint16_t> public_ports,
                     std::uint16_t public_port_range, std::optional<Ipv4> local_ipv4,
                     std::optional<Ipv6> ipv6, std::vector<std::uint16_t> udp_ports,
                     std::uint16_t tcp_port, std::uint16_t public_tcp_port, NatType nat_type,
                     PunchModel punch_model) {
  NatInfo n;
  // Private addresses go before anything is counted, because the nat_type decision below depends
  // on how many public addresses are left.
  std::erase_if(public_ips, [](Ipv4 a) { return !is_ipv4_non_private(a); });
  n.public_ips = std::move(public_ips);
  if (local_ipv4) {
    const auto o = local_ipv4->to_bytes();
    if ((o[0] >= 224 && o[0] <= 239) || local_ipv4->to_uint() == 0xFFFFFFFF ||
        local_ipv4->to_uint() == 0 || o[0] == 127) {
      local_ipv4.reset();
    }
  }
  // The same rule for IPv6: a first byte of 0xFF is multicast.
  if (ipv6 && (ipv6->to_bytes()[0] == 0xFF || ipv6->is_unspecified() || ipv6->is_loopback())) {
    ipv6.reset();
  }
  n.local_ipv4 = local_ipv4;
  n.ipv6 = ipv6;
  // Cone holds only with at most one public address left after the filter. A peer that says Cone
  // but lists two public addresses becomes Symmetric; one public and one private address still
  // give Cone.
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

// Both list sizes are tested before the ports are scanned, so an oversized message costs no scan.
// nat_type and punch_model are not tested here, since the conversion maps unknown values to a
// default.
Status punch_info_check(const PunchInfo& info) {
  if (info.public_ip_list.size() > kPunchInfoMaxAddresses) {
    return fail(Error::invalid_data("PunchInfo too many addresses"));
  }
  if (info.public_ports.size() > kPunchInfoMaxPorts || info.udp_ports.size() > kPunchInfoMaxPorts) {
    return fail(Error::invalid_data("PunchInfo too many ports"));
  }
  if (!in_port_range(info.public_ports) || !in_port_range(info.udp_ports) ||
      info.public_port > 65535 || info.public_port_range > 65535 || info.local_port > 65535 ||
      info.ipv6_port > 65535 || info.tcp_port > 65535 || info.public_tcp_port > 65535) {
    return fail(Error::invalid_data("PunchInfo port out of range"));
  }
  return {};
}

Result<NatInfo> nat_info_from_punch_info(const PunchInfo& info) {
  if (auto s = punch_info_check(info); !s) return fail(s.error());
  // One address named twice would only be punched twice.
  std::vector<Ipv4> ips;
  // Dropping repeats also protects the NAT type: nat_info_new counts list entries, so a Cone peer
  // naming one address twice would otherwise turn Symmetric.
  for (auto a : info.public_ip_list) {
    if (std::find(ips.begin(), ips.end(), Ipv4(a)) == ips.end()) ips.emplace_back(a);
  }
  std::optional<Ipv4> local;
  // Zero stands for no local address, as punch_info_from_nat writes it.
  if (info.local_ip != 0) local = Ipv4(info.local_ip);
  std::optional<Ipv6> v6;
  // The length test also guards the copy, since b has a fixed size.
  if (info.ipv6.size() == 16) {
    Ipv6::bytes_type b;
    std::copy(info.ipv6.begin(), info.ipv6.end(), b.begin());
    v6 = Ipv6(b);
  }
  // A sender that knows no list sends the single field.
  auto public_ports = info.public_ports.empty()
                          ? std::vector<std::uint16_t>{static_cast<std::uint16_t>(info.public_port)}
                          : ports16(info.public_ports);
  // The result has at least one entry, which may be 0: no list and local_port 0 give {0}.
  auto udp_ports = info.udp_ports.empty()
                       ? std::vector<std::uint16_t>{static_cast<std::uint16_t>(info.local_port)}
                       : ports16(info.udp_ports);
  const NatType type = info.nat_type == 1 ? NatType::Cone : NatType::Symmetric;
  // The range is tested before the cast, so no value outside the enum's 0 to 6 gets in: 7 or -1
  // becomes All.
  const PunchModel model = info.punch_model >= 0 && info.punch_model < 7
                               ? static_cast<PunchModel>(info.punch_model)
                               : PunchModel::All;
  return nat_info_new(std::move(ips), std::move(public_ports),
                      static_cast<std::uint16_t>(info.public_port_range), local, v6,
                      std::move(udp_ports), static_cast<std::uint16_t>(info.tcp_port),
                      static_cast<std::uint16_t>(info.public_tcp_port), type, model);
}

PunchInfo punch_info_from_nat(const NatInfo& n, bool reply) {
  PunchInfo m;
  // Never more than a peer takes: a longer list would have the whole message refused.
  const std::size_t ips = std::min(n.public_ips.size(), kPunchInfoMaxAddresses);
  for (std::size_t i = 0; i < ips; ++i) m.public_ip_list.push_back(n.public_ips[i].to_uint());
  // The single field repeats the first list entry; nat_info_from_punch_info reads it only when the
  // list is empty.
  m.public_port = n.public_ports.empty() ? 0 : n.public_ports[0];
  // Cuts from the end: of 40 ports the first 32 are sent.
  m.public_ports.assign(n.public_ports.begin(),
                        n.public_ports.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     n.public_ports.size(), kPunchInfoMaxPorts)));
  m.public_port_range = n.public_port_range;
  // The enumerator's number goes into the message, so renumbering NatType changes what peers read.
  m.nat_type = static_cast<std::int32_t>(n.nat_type);
  m.local_ip = n.local_ipv4 ? n.local_ipv4->to_uint() : 0;
  m.local_port = n.udp_ports.empty() ? 0 : n.udp_ports[0];
  m.udp_ports.assign(n.udp_ports.begin(),
                     n.udp_ports.begin() + static_cast<std::ptrdiff_t>(
                                               std::min(n.udp_ports.size(), kPunchInfoMaxPorts)));
  if (n.ipv6) {
    const auto b = n.ipv6->to_bytes();
    m.ipv6.assign(b.begin(), b.end());
    // Without an IPv6 address, both IPv6 fields keep their defaults.
    m.ipv6_port = m.local_port;
  }
  m.tcp_port = n.tcp_port;
  m.public_tcp_port = n.public_tcp_port;
  m.punch_model = static_cast<std::int32_t>(n.punch_model);
  m.reply = reply;
  return m;
}

}  // namespace wexo
