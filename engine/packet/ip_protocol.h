// IP protocol numbers (IANA "Assigned Internet Protocol Numbers"). Every value 0..142, 253 and
// 254 is a registered member; the rest are unknown and keep their number.
#pragma once

#include <cstdint>

namespace wexo {

enum class IpProtocol : std::uint8_t {
  Hopopt = 0,
  Icmp = 1,
  Igmp = 2,
  Tcp = 6,
  Udp = 17,
  Ipv6 = 41,
  Gre = 47,
  Esp = 50,
  Ah = 51,
  Icmpv6 = 58,
  Sctp = 132,
  Rohc = 142,
  Test1 = 253,
  Test2 = 254,
};

IpProtocol ip_protocol_from_u8(std::uint8_t value);
bool ip_protocol_is_known(IpProtocol p);

}  // namespace wexo
