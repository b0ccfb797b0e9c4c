// The engine protocol messages of message.proto (proto3), each the whole body of one engine
// packet, with a hand-written codec.
//
// Encoding: fields in ascending number, a singular field only when it differs from its default
// (implicit presence), repeated scalars unpacked (one key per element), repeated messages as
// key + length + element (an all-default element still as key and length 0), then the kept
// unknown fields. One allocation of exactly the size the size pass found.
// Decoding: strict (see wire.h); a later singular value replaces an earlier one; repeated
// scalars are read in both packed and unpacked form; a field the message does not expect is kept
// in unknown_fields (groups are skipped); any failure discards the whole record.
// IPv4 addresses in fixed32 fields are numbers whose most significant byte is the first octet.
//
// Field numbers and types:
//   HandshakeRequest       1 version string, 2 secret bool, 3 key_finger string
//   HandshakeResponse      1 version string, 2 secret bool, 3 public_key bytes, 4 key_finger string
//   SecretHandshakeRequest 1 token string, 2 key bytes
//   RegistrationRequest    1 token, 2 device_id, 3 name strings, 4 is_fast bool, 5 version string,
//                          6 virtual_ip fixed32, 7 allow_ip_change bool, 8 client_secret bool,
//                          9 client_secret_hash bytes, 10 client_version string
//   RegistrationResponse   1 virtual_ip, 2 virtual_gateway, 3 virtual_netmask fixed32,
//                          4 epoch uint32, 5 device_info_list repeated DeviceInfo,
//                          6 public_ip fixed32, 7 public_port uint32, 8 public_ipv6 bytes
//   DeviceInfo             1 name string, 2 virtual_ip fixed32, 3 device_status uint32,
//                          4 client_secret bool, 5 client_secret_hash bytes, 6 wireguard bool,
//                          7 client_version string
//   DeviceList             1 epoch uint32, 2 device_info_list repeated DeviceInfo
//   PunchInfo              2 public_ip_list repeated fixed32, 3 public_port, 4 public_port_range
//                          uint32, 5 nat_type PunchNatType, 6 reply bool, 7 local_ip fixed32,
//                          8 local_port uint32, 9 ipv6 bytes, 10 ipv6_port, 11 tcp_port uint32,
//                          12 udp_ports, 13 public_ports repeated uint32, 14 public_tcp_port
//                          uint32, 15 punch_model PunchNatModel
//   ClientStatusInfo       1 source fixed32, 2 p2p_list repeated RouteItem, 3 up_stream,
//                          4 down_stream uint64, 5 nat_type PunchNatType
//   RouteItem              1 next_ip fixed32
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/proto/wire.h"
#include "engine/util/error.h"

namespace wexo {

// Enum fields are held as int32 so a number that names no enumerator survives a decode.
enum class PunchNatType : std::int32_t { Symmetric = 0, Cone = 1 };
enum class PunchNatModel : std::int32_t {
  All = 0,
  IPv4 = 1,
  IPv6 = 2,
  IPv4Tcp = 3,
  IPv4Udp = 4,
  IPv6Tcp = 5,
  IPv6Udp = 6,
};
// Enumerator name, or nullptr when the number names none.
const char* punch_nat_type_name(std::int32_t v);
const char* punch_nat_model_name(std::int32_t v);

using ProtoBytes = std::vector<std::uint8_t>;

#define WEXO_MESSAGE_COMMON(Name)                                  \
  proto::UnknownFields unknown_fields;                             \
  mutable proto::CachedSize cached_size;                           \
  bool operator==(const Name&) const = default;                    \
  std::size_t compute_size() const;                                \
  void write_to(proto::Writer& w) const;                           \
  Result<ProtoBytes> encode() const;                               \
  static Status merge_from(proto::Reader& r, Name& m);             \
  static Result<Name> decode(std::span<const std::uint8_t> bytes); \
  std::string debug() const;                                       \
  std::string text() const;

struct HandshakeRequest {
  std::string version;
  bool secret = false;
  std::string key_finger;
  WEXO_MESSAGE_COMMON(HandshakeRequest)
};

struct HandshakeResponse {
  std::string version;
  bool secret = false;
  ProtoBytes public_key;
  std::string key_finger;
  WEXO_MESSAGE_COMMON(HandshakeResponse)
};

struct SecretHandshakeRequest {
  std::string token;
  ProtoBytes key;
  WEXO_MESSAGE_COMMON(SecretHandshakeRequest)
};

struct RegistrationRequest {
  std::string token;
  std::string device_id;
  std::string name;
  bool is_fast = false;
  std::string version;
  std::uint32_t virtual_ip = 0;
  bool allow_ip_change = false;
  bool client_secret = false;
  ProtoBytes client_secret_hash;
  std::string client_version;
  WEXO_MESSAGE_COMMON(RegistrationRequest)
};

struct DeviceInfo {
  std::string name;
  std::uint32_t virtual_ip = 0;
  std::uint32_t device_status = 0;
  bool client_secret = false;
  ProtoBytes client_secret_hash;
  bool wireguard = false;
  std::string client_version;
  WEXO_MESSAGE_COMMON(DeviceInfo)
};

struct RegistrationResponse {
  std::uint32_t virtual_ip = 0;
  std::uint32_t virtual_gateway = 0;
  std::uint32_t virtual_netmask = 0;
  std::uint32_t epoch = 0;
  std::vector<DeviceInfo> device_info_list;
  std::uint32_t public_ip = 0;
  std::uint32_t public_port = 0;
  ProtoBytes public_ipv6;
  WEXO_MESSAGE_COMMON(RegistrationResponse)
};

struct DeviceList {
  std::uint32_t epoch = 0;
  std::vector<DeviceInfo> device_info_list;
  WEXO_MESSAGE_COMMON(DeviceList)
};

struct PunchInfo {
  std::vector<std::uint32_t> public_ip_list;
  std::uint32_t public_port = 0;
  std::uint32_t public_port_range = 0;
  std::int32_t nat_type = 0;  // PunchNatType
  bool reply = false;
  std::uint32_t local_ip = 0;
  std::uint32_t local_port = 0;
  ProtoBytes ipv6;
  std::uint32_t ipv6_port = 0;
  std::uint32_t tcp_port = 0;
  std::vector<std::uint32_t> udp_ports;
  std::vector<std::uint32_t> public_ports;
  std::uint32_t public_tcp_port = 0;
  std::int32_t punch_model = 0;  // PunchNatModel
  WEXO_MESSAGE_COMMON(PunchInfo)
};

struct RouteItem {
  std::uint32_t next_ip = 0;
  WEXO_MESSAGE_COMMON(RouteItem)
};

struct ClientStatusInfo {
  std::uint32_t source = 0;
  std::vector<RouteItem> p2p_list;
  std::uint64_t up_stream = 0;
  std::uint64_t down_stream = 0;
  std::int32_t nat_type = 0;  // PunchNatType
  WEXO_MESSAGE_COMMON(ClientStatusInfo)
};

#undef WEXO_MESSAGE_COMMON

// The operations the engine calls.
inline Result<ProtoBytes> write_handshake_request(const HandshakeRequest& m) {
  return m.encode();
}
inline Result<ProtoBytes> write_secret_handshake_request(const SecretHandshakeRequest& m) {
  return m.encode();
}
inline Result<ProtoBytes> write_registration_request(const RegistrationRequest& m) {
  return m.encode();
}
inline Result<ProtoBytes> write_client_status_info(const ClientStatusInfo& m) {
  return m.encode();
}
inline Result<ProtoBytes> write_punch_info(const PunchInfo& m) {
  return m.encode();
}
// The two passes apart, for a caller that writes straight into its packet buffer:
// punch_info_compute_size first, then punch_info_write_fields into exactly that many bytes.
inline std::size_t punch_info_compute_size(const PunchInfo& m) {
  return m.compute_size();
}
std::uint8_t* punch_info_write_fields(const PunchInfo& m, std::uint8_t* out);
inline Result<HandshakeResponse> parse_handshake_response(std::span<const std::uint8_t> b) {
  return HandshakeResponse::decode(b);
}
inline Result<RegistrationResponse> parse_registration_response(std::span<const std::uint8_t> b) {
  return RegistrationResponse::decode(b);
}
inline Result<DeviceList> parse_device_list(std::span<const std::uint8_t> b) {
  return DeviceList::decode(b);
}
inline Result<PunchInfo> parse_punch_info(std::span<const std::uint8_t> b) {
  return PunchInfo::decode(b);
}

}  // namespace wexo
