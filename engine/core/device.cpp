/*
 * Fills and prints the engine's state records, changes the connection status in the shared cell,
 * and judges whether an address and netmask from a registration can be used. BaseConfigInfo is
 * copied from a finished Config, whereas the current device record is replaced whole by
 * compare-and-swap.
 */
#include "engine/core/device.h"

#include <fmt/format.h>

#include "engine/util/log.h"

namespace wexo {

const char* to_string(ConnectStatus s) {
  return s == ConnectStatus::Connected ? "Connected" : "Connecting";
}

std::string debug_text(const CurrentDeviceInfo& d) {
  return fmt::format(
      "CurrentDeviceInfo {{ virtual_ip: {}, virtual_netmask: {}, virtual_gateway: {}, "
      "virtual_network: {}, broadcast_ip: {}, connect_server: {}, status: {} }}",
      d.virtual_ip.to_string(), d.virtual_netmask.to_string(), d.virtual_gateway.to_string(),
      d.virtual_network.to_string(), d.broadcast_ip.to_string(), addr_text(d.connect_server),
      to_string(d.status));
}

CurrentDeviceInfo current_device_set_status(CurrentDeviceCell& cell, ConnectStatus status) {
  // A failed exchange puts the current record into cur, so the retry applies the status to fresh
  // addresses and a concurrent address change is not lost. The returned record is the one stored
  // here, even if another thread has replaced it since.
  auto cur = cell.load();
  for (;;) {
    auto next = cur;
    next.status = status;
    if (cell.compare_exchange(cur, next)) return next;
  }
}

BaseConfigInfo base_config_info_new(const Config& c) {
  BaseConfigInfo b;
  b.name = c.name;
  b.token = c.token;
  b.ip = c.ip;
  b.client_secret_hash = compute_client_secret_hash(c);
  b.server_secret = c.server_encrypt;
  b.device_id = c.device_id;
  b.client_version = c.client_version;
  b.server_addr = c.server_address_str;
  b.name_servers = c.name_servers;
  // An unset MTU becomes 1420 here; a set value is taken unchanged, zero included.
  b.mtu = c.mtu.value_or(1420);
  b.tap = c.tap;
  b.device_name = c.device_name;
  b.allow_wire_guard = c.allow_wire_guard;
  b.default_interface = c.local_interface;
  return b;
}

// Masks the device id as well as the token and the hash; Some or None still shows whether a hash
// exists.
std::string debug_text(const BaseConfigInfo& b) {
  std::string ns = "[";
  for (std::size_t i = 0; i < b.name_servers.size(); ++i)
    ns += (i ? ", \"" : "\"") + b.name_servers[i] + "\"";
  ns += "]";
  return fmt::format(
      "BaseConfigInfo {{ name: \"{}\", token: \"{}\", ip: {}, client_secret_hash: {}, "
      "server_secret: {}, device_id: \"{}\", client_version: \"{}\", server_addr: \"{}\", "
      "name_servers: {}, mtu: {}, tap: {}, device_name: {}, allow_wire_guard: {}, "
      "default_interface: {} }}",
      b.name, log::kMasked, b.ip ? "Some(" + b.ip->to_string() + ")" : "None",
      b.client_secret_hash ? std::string("Some(") + log::kMasked + ")" : "None", b.server_secret,
      log::kMasked, b.client_version, b.server_addr, ns, b.mtu, b.tap,
      b.device_name ? "Some(\"" + *b.device_name + "\")" : "None", b.allow_wire_guard,
      debug_text(b.default_interface));
}

std::optional<std::string> registration_address_problem(std::uint32_t ip, std::uint32_t netmask) {
  const std::uint32_t host_bits = ~netmask;
  if ((host_bits & (host_bits + 1)) != 0) {
    return "netmask " + Ipv4(netmask).to_string() + " is not contiguous";
  }
  // A plain comparison can stand for prefix length only because non-contiguous masks have already
  // been turned away.
  if (netmask < 0xFF000000u) return "netmask " + Ipv4(netmask).to_string() + " is shorter than /8";
  const std::uint32_t first = ip >> 24;
  if (first == 0 || first == 127 || (first >= 224 && first <= 239) || ip == 0xFFFFFFFFu) {
    return "virtual address " + Ipv4(ip).to_string() + " is not a unicast host address";
  }
  // With at least two host bits, the all-zero and all-one host parts name the network itself.
  if (host_bits >= 3 && ((ip & host_bits) == 0 || (ip & host_bits) == host_bits)) {
    return "virtual address " + Ipv4(ip).to_string() + " is its network's own address";
  }
  return std::nullopt;
}

}  // namespace wexo
