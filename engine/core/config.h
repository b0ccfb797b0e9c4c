// The engine's one configuration record, `Config`, its constructor with the checks and
// normalisations in their fixed order, and the value derived from it, the client secret hash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cipher/cipher.h"
#include "engine/core/types.h"
#include "engine/protocol/compress.h"
#include "engine/util/error.h"

namespace wexo {

// (destination, mask, gateway): traffic for destination/mask goes to the peer at gateway.
struct InIp {
  std::uint32_t dest = 0;
  std::uint32_t mask = 0;
  Ipv4 gateway;
  bool operator==(const InIp&) const = default;
};
struct OutIp {
  std::uint32_t dest = 0;
  std::uint32_t mask = 0;
  bool operator==(const OutIp&) const = default;
};

struct Config {
  bool tap = false;
  std::string token;
  std::string device_id;
  std::string client_version;
  std::string name;
  SocketAddr server_address;
  std::string server_address_str;
  std::vector<std::string> name_servers;
  std::vector<std::string> stun_server;
  std::vector<InIp> in_ips;
  std::vector<OutIp> out_ips;
  std::optional<std::string> password;
  std::optional<std::uint32_t> mtu;
  ConnectProtocol protocol = ConnectProtocol::UDP;
  std::optional<Ipv4> ip;
  bool server_encrypt = false;
  CipherModel cipher_model = CipherModel::None;
  bool finger = false;
  PunchModel punch_model = PunchModel::All;
  std::optional<std::vector<std::uint16_t>> ports;
  bool first_latency = false;
  std::optional<std::string> device_name;
  UseChannelType use_channel_type = UseChannelType::All;
  std::optional<double> packet_loss_rate;
  std::uint32_t packet_delay = 0;
  Compressor compressor = Compressor::None;
  bool enable_traffic = false;
  bool allow_wire_guard = false;
  std::optional<Ipv4> local_ipv4;
  LocalInterface local_interface;
};

// The record's debug text; token and password are masked.
std::string debug_text(const Config& c);

struct ConfigParams {
  bool tap = false;
  std::string token;
  std::string device_id;
  std::optional<std::string> client_version;
  std::string name;
  std::string server_address;
  std::vector<std::string> name_servers;
  std::vector<std::string> stun_server;
  std::vector<InIp> in_ips;
  std::vector<OutIp> out_ips;
  std::optional<std::string> password;
  std::optional<std::uint32_t> mtu;
  std::optional<Ipv4> ip;
  bool server_encrypt = false;
  CipherModel cipher_model = CipherModel::AesGcm;
  bool finger = false;
  PunchModel punch_model = PunchModel::All;
  std::optional<std::vector<std::uint16_t>> ports;
  bool first_latency = false;
  std::optional<std::string> device_name;
  UseChannelType use_channel_type = UseChannelType::All;
  std::optional<double> packet_loss_rate;
  std::uint32_t packet_delay = 0;
  Compressor compressor = Compressor::None;
  bool enable_traffic = false;
  bool allow_wire_guard = false;
  std::optional<std::string> local_device_name;
};

// The 27 parameters, in their order, as one record.
Result<Config> engine_config_new(ConfigParams p);

using SecretHash = std::array<std::uint8_t, 16>;
std::optional<SecretHash> compute_client_secret_hash(const Config& c);

std::vector<InIp> in_ips_mask_sort(std::vector<InIp> list);
std::vector<OutIp> out_ips_mask_sort(std::vector<OutIp> list);
std::vector<std::pair<Ipv4, Ipv4>> in_ips_route_pairs(const std::vector<InIp>& list);

// Constructor steps 1 and 2, exposed for their tests.
std::vector<std::string> normalize_stun_servers(std::vector<std::string> list);
std::vector<std::string> normalize_name_servers(std::vector<std::string> list);

}  // namespace wexo
