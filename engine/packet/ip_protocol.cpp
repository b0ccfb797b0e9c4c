/*
 * Conversion accepts any byte; telling registered numbers from the rest is a separate range test.
 */
#include "engine/packet/ip_protocol.h"

namespace wexo {

IpProtocol ip_protocol_from_u8(std::uint8_t value) {
  return static_cast<IpProtocol>(value);
}

bool ip_protocol_is_known(IpProtocol p) {
  auto v = static_cast<std::uint8_t>(p);
  return v <= 142 || v == 253 || v == 254;
}

}  // namespace wexo
