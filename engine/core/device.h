// The engine's shared state records: BaseConfigInfo (the working part of the Config),
// CurrentDeviceInfo (address and status, in one cell read and replaced whole) and the device
// list as the server last pushed it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/config.h"
#include "engine/core/types.h"

namespace wexo {

enum class ConnectStatus : std::uint8_t { Connecting = 0, Connected = 1 };
const char* to_string(ConnectStatus s);

struct CurrentDeviceInfo {
  Ipv4 virtual_ip;
  Ipv4 virtual_netmask;
  Ipv4 virtual_gateway;
  Ipv4 virtual_network;
  Ipv4 broadcast_ip;
  SocketAddr connect_server;
  ConnectStatus status = ConnectStatus::Connecting;
  bool operator==(const CurrentDeviceInfo&) const = default;
};
std::string debug_text(const CurrentDeviceInfo& d);

// Why a node's registration answer cannot be configured, or nullopt when it can: the address
// must be a unicast host address (not 0/8, 127/8, 224/4, 255.255.255.255, nor its network's own
// network or broadcast address) and the netmask contiguous and at least /8. A hostile node could
// otherwise route 128.0.0.0/1 into the tunnel or take the loopback address. Both in host order.
std::optional<std::string> registration_address_problem(std::uint32_t ip, std::uint32_t netmask);

// One cell holding the whole record: load, store and compare-and-swap never show a torn record.
// The lock is held only to copy the small record.
class CurrentDeviceCell {
 public:
  explicit CurrentDeviceCell(CurrentDeviceInfo initial) : v_(std::move(initial)) {}
  CurrentDeviceInfo load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void store(const CurrentDeviceInfo& v) {
    std::lock_guard lock(mu_);
    v_ = v;
  }
  // Replaces the record with `desired` when it still equals `expected`; otherwise `expected`
  // receives the current record.
  bool compare_exchange(CurrentDeviceInfo& expected, const CurrentDeviceInfo& desired) {
    std::lock_guard lock(mu_);
    if (v_ == expected) {
      v_ = desired;
      return true;
    }
    expected = v_;
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards v_
  CurrentDeviceInfo v_;
};
using CurrentDevicePtr = std::shared_ptr<CurrentDeviceCell>;

CurrentDeviceInfo current_device_set_status(CurrentDeviceCell& cell, ConnectStatus status);

struct BaseConfigInfo {
  std::string name;
  std::string token;
  std::optional<Ipv4> ip;
  std::optional<SecretHash> client_secret_hash;
  bool server_secret = false;
  std::string device_id;
  std::string client_version;
  std::string server_addr;
  std::vector<std::string> name_servers;
  std::uint32_t mtu = 1420;
  bool tap = false;
  std::optional<std::string> device_name;
  bool allow_wire_guard = false;
  LocalInterface default_interface;
};
BaseConfigInfo base_config_info_new(const Config& c);
// Debug text with the token (and the hash) masked.
std::string debug_text(const BaseConfigInfo& b);

struct PeerDeviceInfo {
  std::string name;
  std::string client_version;
  std::vector<std::uint8_t> client_secret_hash;
  Ipv4 virtual_ip;
  std::uint8_t status = 0;  // 0 online, 1 offline
  bool client_secret = false;
  bool wireguard = false;
};

// The peers as the server last pushed them. Readers copy what they need under the lock.
struct PeerDeviceList {
  std::mutex mu;  // guards epoch and devices
  std::uint16_t epoch = 0;
  std::map<std::uint32_t, PeerDeviceInfo> devices;

  std::uint16_t get_epoch() {
    std::lock_guard lock(mu);
    return epoch;
  }
  std::vector<PeerDeviceInfo> snapshot() {
    std::lock_guard lock(mu);
    std::vector<PeerDeviceInfo> out;
    for (auto& [ip, d] : devices) out.push_back(d);
    return out;
  }
};
using PeerDeviceListPtr = std::shared_ptr<PeerDeviceList>;

}  // namespace wexo
