/*
 * Compares addresses with one fixed local IPv4 address and fixed ports, all set in the
 * constructor. An unusable address is dropped there, after which nothing counts as local, whatever
 * its port.
 */
#include "engine/handle/peer_nat.h"

#include <algorithm>

namespace wexo {

namespace {

std::optional<Ipv4> usable_local(std::optional<Ipv4> ip) {
  if (!ip) return std::nullopt;
  const std::uint32_t v = ip->to_uint();
  // Tests the top bits: 0xE0000001 >> 28 is 0xE (multicast), 0x7F000001 >> 24 is 127 (loopback).
  if ((v >> 28) == 0xE || v == 0xFFFFFFFF || v == 0 || (v >> 24) == 127) return std::nullopt;
  return ip;
}

}  // namespace

LocalEndpoints::LocalEndpoints(std::optional<Ipv4> local_ipv4, std::vector<std::uint16_t> udp_ports,
                               std::uint16_t tcp_port)
    : local_ipv4_(usable_local(local_ipv4)),
      udp_ports_(std::move(udp_ports)),
      tcp_port_(tcp_port) {}

bool LocalEndpoints::is_udp_port(std::uint16_t port) const {
  return std::find(udp_ports_.begin(), udp_ports_.end(), port) != udp_ports_.end();
}

bool LocalEndpoints::is_local_ipv4(const SocketAddr& addr) const {
  if (!local_ipv4_) return false;
  const auto a = addr.address();
  if (a.is_v4()) return *local_ipv4_ == a.to_v4();
  // The mapped test must come first, since the conversion throws for other IPv6 addresses.
  return a.to_v6().is_v4_mapped() &&
         *local_ipv4_ == boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
}

bool LocalEndpoints::is_local_address(bool tcp, const SocketAddr& addr) const {
  return tcp ? is_local_tcp(addr) : is_local_udp(addr);
}

bool LocalEndpoints::is_local_udp(const SocketAddr& addr) const {
  return is_udp_port(addr.port()) && is_local_ipv4(addr);
}

bool LocalEndpoints::is_local_tcp(const SocketAddr& addr) const {
  return addr.port() == tcp_port_ && is_local_ipv4(addr);
}

PunchInfo LocalEndpoints::own_punch_info() const {
  PunchInfo p;
  // Zero can only mean no address here, because usable_local refuses 0.
  p.local_ip = local_ipv4_ ? local_ipv4_->to_uint() : 0;
  // The first UDP port doubles as local_port, 0 when there is none; the full list follows in
  // udp_ports.
  p.local_port = udp_ports_.empty() ? 0 : udp_ports_.front();
  p.udp_ports.assign(udp_ports_.begin(), udp_ports_.end());
  p.tcp_port = tcp_port_;
  return p;
}

}  // namespace wexo
