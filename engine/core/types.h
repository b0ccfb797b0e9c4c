// Engine enumerations and small records shared by the core and the transport.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace wexo {

using Ipv4 = boost::asio::ip::address_v4;
// A remote or local socket address, IPv4 or IPv6 (TCP endpoints are converted to it).
using SocketAddr = boost::asio::ip::udp::endpoint;

enum class ConnectProtocol : std::uint8_t { UDP = 0, TCP = 1, WS = 2, WSS = 3 };
enum class PunchModel : std::uint8_t {
  All = 0,
  IPv4 = 1,
  IPv6 = 2,
  IPv4Tcp = 3,
  IPv4Udp = 4,
  IPv6Tcp = 5,
  IPv6Udp = 6
};
enum class UseChannelType : std::uint8_t { Relay = 0, P2p = 1, All = 2 };
enum class NatType : std::uint8_t { Symmetric = 0, Cone = 1 };

const char* to_string(ConnectProtocol p);
const char* to_string(PunchModel p);
const char* to_string(UseChannelType t);

struct LocalInterface {
  std::uint32_t index = 0;
  bool operator==(const LocalInterface&) const = default;
};
std::string debug_text(const LocalInterface& i);

// "a.b.c.d:port" or "[v6]:port".
std::string addr_text(const SocketAddr& a);

inline Ipv4 ipv4_of(std::uint32_t v) {
  return Ipv4(v);
}

}  // namespace wexo
