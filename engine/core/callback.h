// What the engine tells its owner: the callback interface the client implements and the records
// passed to it. The callback is called from several engine threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

enum class ErrorType : std::uint8_t {
  TokenError = 0,
  Disconnect = 1,
  AddressExhausted = 2,
  IpAlreadyExists = 3,
  InvalidIp = 4,
  LocalIpExists = 5,
  FailedToCrateDevice = 6,
  Warn = 7,
  Unknown = 8,
  // The server answered with another key than the one pinned for this engine's life: the engine
  // will not talk to it, so no retry can succeed.
  ServerKeyChanged = 9,
};
const char* to_string(ErrorType t);

struct ErrorInfo {
  ErrorType code = ErrorType::Unknown;
  std::optional<std::string> msg;
  std::optional<Error> source;
};
std::string display(const ErrorInfo& e);
std::string debug_text(const ErrorInfo& e);

struct TunDeviceInfo {
  std::string name;
  std::string version;
};
std::string display(const TunDeviceInfo& t);

struct ConnectInfo {
  std::uint64_t count = 0;
  SocketAddr address;
};
std::string display(const ConnectInfo& c);

struct RsaPublicKey {
  std::vector<std::uint8_t> n;
  std::vector<std::uint8_t> e;
};

struct HandshakeInfo {
  std::optional<RsaPublicKey> public_key;
  std::optional<std::string> finger;
  std::string version;
};
std::string display(const HandshakeInfo& h);
std::string debug_text(const HandshakeInfo& h);

struct RegisterInfo {
  Ipv4 virtual_ip;
  Ipv4 virtual_netmask;
  Ipv4 virtual_gateway;
};
std::string debug_text(const RegisterInfo& r);

struct PeerClientInfo {
  std::string name;
  Ipv4 virtual_ip;
  std::uint8_t status = 0;
  bool client_secret = false;
};

class EngineCallback {
 public:
  virtual ~EngineCallback() = default;
  virtual void success() = 0;
  virtual void create_tun(TunDeviceInfo info) = 0;
  virtual void connect(ConnectInfo info) = 0;
  virtual bool handshake(HandshakeInfo info) = 0;
  virtual bool register_(RegisterInfo info) = 0;
  virtual void error(ErrorInfo info) = 0;
  virtual void stop() = 0;
  virtual void peer_client_list(std::vector<PeerClientInfo> peers) = 0;
};

}  // namespace wexo
