/*
 * Turns the engine's enumerations, interface and socket addresses into text.
 */
#include "engine/core/types.h"

#include <fmt/format.h>

namespace wexo {

const char* to_string(ConnectProtocol p) {
  switch (p) {
    case ConnectProtocol::UDP:
      return "UDP";
    case ConnectProtocol::TCP:
      return "TCP";
    case ConnectProtocol::WS:
      return "WS";
    case ConnectProtocol::WSS:
      return "WSS";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte; the
  // switches below fall back to a fixed name in the same way.
  return "UDP";
}

const char* to_string(PunchModel p) {
  switch (p) {
    case PunchModel::All:
      return "All";
    case PunchModel::IPv4:
      return "IPv4";
    case PunchModel::IPv6:
      return "IPv6";
    case PunchModel::IPv4Tcp:
      return "IPv4Tcp";
    case PunchModel::IPv4Udp:
      return "IPv4Udp";
    case PunchModel::IPv6Tcp:
      return "IPv6Tcp";
    case PunchModel::IPv6Udp:
      return "IPv6Udp";
  }
  return "All";
}

const char* to_string(UseChannelType t) {
  switch (t) {
    case UseChannelType::Relay:
      return "Relay";
    case UseChannelType::P2p:
      return "P2p";
    case UseChannelType::All:
      return "All";
  }
  return "All";
}

std::string debug_text(const LocalInterface& i) {
  // Doubled braces print as single ones: index 3 gives "LocalInterface { index: 3 }".
  return fmt::format("LocalInterface {{ index: {} }}", i.index);
}

std::string addr_text(const SocketAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

}  // namespace wexo
