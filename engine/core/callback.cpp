/*
 * Turns callback data into text for people and logs. The display functions give short key=value
 * lines, while the debug_text functions print the whole structure with field names, writing
 * optional values as Some(...) or None.
 */
#include "engine/core/callback.h"

#include <fmt/format.h>

namespace wexo {

const char* to_string(ErrorType t) {
  switch (t) {
    case ErrorType::TokenError:
      return "TokenError";
    case ErrorType::Disconnect:
      return "Disconnect";
    case ErrorType::AddressExhausted:
      return "AddressExhausted";
    case ErrorType::IpAlreadyExists:
      return "IpAlreadyExists";
    case ErrorType::InvalidIp:
      return "InvalidIp";
    case ErrorType::LocalIpExists:
      return "LocalIpExists";
    case ErrorType::FailedToCrateDevice:
      return "FailedToCrateDevice";
    case ErrorType::Warn:
      return "Warn";
    case ErrorType::Unknown:
      return "Unknown";
    case ErrorType::ServerKeyChanged:
      return "ServerKeyChanged";
  }
  // Reached only by a value outside the listed enumerators, for instance one cast from an integer.
  return "Unknown";
}

// Missing parts are left out entirely: a Warn with message x and no source gives "ErrorType=Warn
// ,msg=x ", including the trailing space.
std::string display(const ErrorInfo& e) {
  std::string out = fmt::format("ErrorType={} ", to_string(e.code));
  if (e.msg) out += fmt::format(",msg={} ", *e.msg);
  if (e.source) out += fmt::format(",source={} ", e.source->message);
  return out;
}

// Message and source text are inserted as they are, without escaping quotes.
std::string debug_text(const ErrorInfo& e) {
  return fmt::format("ErrorInfo {{ code: {}, msg: {}, source: {} }}", to_string(e.code),
                     e.msg ? "Some(\"" + *e.msg + "\")" : "None",
                     e.source ? "Some(" + e.source->message + ")" : "None");
}

std::string display(const TunDeviceInfo& t) {
  return fmt::format("name={} ,version={}", t.name, t.version);
}

std::string display(const ConnectInfo& c) {
  return fmt::format("count={} ,address={}", c.count, addr_text(c.address));
}

std::string display(const HandshakeInfo& h) {
  // A missing finger selects the no_secret form; public_key is not consulted.
  if (!h.finger) return fmt::format("no_secret server version={}", h.version);
  return fmt::format("finger={} ,server version={}", *h.finger, h.version);
}

std::string debug_text(const HandshakeInfo& h) {
  // Doubled braces print as single ones in the format string, while the braces in the RsaPublicKey
  // argument are plain text and stay as written.
  return fmt::format("HandshakeInfo {{ public_key: {}, finger: {}, version: \"{}\" }}",
                     h.public_key ? "Some(RsaPublicKey { .. })" : "None",
                     h.finger ? "Some(\"" + *h.finger + "\")" : "None", h.version);
}

std::string debug_text(const RegisterInfo& r) {
  return fmt::format("RegisterInfo {{ virtual_ip: {}, virtual_netmask: {}, virtual_gateway: {} }}",
                     r.virtual_ip.to_string(), r.virtual_netmask.to_string(),
                     r.virtual_gateway.to_string());
}

}  // namespace wexo
