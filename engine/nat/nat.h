// The engine's knowledge of its own network position (NatTest / NatInfo): local IPv4 and IPv6
// addresses, the public addresses and ports under which outside servers see its sockets, their
// spread and the resulting NAT type; and the rules that decide whether an address is globally
// routable. Copies of a NatTest share one NatInfo and one time of the last NAT test.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "engine/core/types.h"
#include "engine/nat/stun_codec.h"
#include "engine/util/error.h"

namespace wexo {

using Ipv6 = boost::asio::ip::address_v6;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

struct Ipv4Net {
  Ipv4 network;
  std::uint8_t prefix = 32;
  std::uint32_t mask() const { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
  bool contains(Ipv4 a) const { return (a.to_uint() & mask()) == (network.to_uint() & mask()); }
};
// "a.b.c.d/n"; an error for anything else.
Result<Ipv4Net> parse_ipv4_net(const std::string& text);

// Test networks are built from documentation ranges that count as not global; a test may name
// one range that counts as global after all. The client never sets it.
struct AddressPolicy {
  std::optional<Ipv4Net> public_range;
};

// The policy NatTests get when their options name none: empty unless a test driver set one at
// start-up (the client never does).
void set_default_address_policy(AddressPolicy policy);
AddressPolicy default_address_policy();

// The networks of this host's IPv4 interface addresses (loopback left out), from the platform's
// interface listing; an address listed without its prefix counts as a network of its own.
std::vector<Ipv4Net> host_local_networks();

bool is_ipv4_global(Ipv4 a);
bool is_ipv4_global(Ipv4 a, const AddressPolicy& policy);
bool is_ipv6_global(const Ipv6& a);
// Not multicast, broadcast, loopback, 0.0.0.0 or one of the three private blocks.
bool is_ipv4_non_private(Ipv4 a);

struct NatInfo {
  std::vector<Ipv4> public_ips;
  std::vector<std::uint16_t> public_ports;
  std::uint16_t public_port_range = 0;
  NatType nat_type = NatType::Cone;
  std::optional<Ipv4> local_ipv4;
  std::optional<Ipv6> ipv6;
  std::vector<std::uint16_t> udp_ports;
  std::uint16_t tcp_port = 0;
  std::uint16_t public_tcp_port = 0;
  PunchModel punch_model = PunchModel::All;
  bool operator==(const NatInfo&) const = default;
};
const char* debug_name(NatType t);
// "NatInfo { public_ips: [..], public_ports: [..], ... }" in field order.
std::string debug_text(const NatInfo& n);

// The public address of IPv4 main socket `index`, the caller holding the NatInfo's lock. True
// when something changed.
bool nat_info_update_addr(NatInfo& nat, std::size_t index, Ipv4 ip, std::uint16_t port,
                          const AddressPolicy& policy = {});

// Answers to address-discovery requests are taken only with a transaction id that socket sent,
// from the server address that request went to (resolved by the sending side: the receive
// threads resolve nothing).
struct StunExpectations {
  static constexpr std::size_t kIdsPerSocket = 4;
  struct Sent {
    stun::TransactionId id;
    SocketAddr server;  // IPv4
  };
  // socket index → the last requests sent from it, newest last.
  std::vector<std::vector<Sent>> sent;
};

struct NatShared {
  std::mutex mutex;
  NatInfo info;
  std::atomic<std::int64_t> last_test_ns{0};
  std::mutex stun_mutex;
  StunExpectations stun;
  std::atomic<bool> empty_stun_list_logged{false};
  // NAT-type tests that ended with a result (written with the NatInfo they produced).
  std::atomic<std::uint64_t> tests_done{0};
};

struct NatTestOptions {
  std::optional<AddressPolicy> policy;  // default_address_policy() when absent
  MonoClock clock;                      // steady_clock::now when empty
};

class NatTest {
 public:
  std::vector<std::string> stun_server;
  std::vector<std::uint16_t> udp_ports;
  std::uint16_t tcp_port = 0;
  bool update_local_ipv4 = false;
  AddressPolicy policy;
  MonoClock clock;
  std::shared_ptr<NatShared> shared;

  std::chrono::steady_clock::time_point now() const;
  bool nat_test_can_update() const;
  bool nat_update_addr(std::size_t index, Ipv4 ip, std::uint16_t port) const;
  void update_public_tcp_port(std::uint16_t port) const;
  // A server report that arrived over TCP: the key's index there is a connection id, not a
  // main socket, so only the address (and the public TCP port, set apart) is taken.
  bool nat_update_tcp_report(Ipv4 ip) const;
  bool is_local_tcp(const SocketAddr& a) const;
  bool is_local_udp(const SocketAddr& a) const;
  bool is_local_address(bool is_tcp, const SocketAddr& a) const;
  NatInfo nat_info_snapshot() const;
};

NatTest nat_test_new(std::vector<std::string> stun_server, std::optional<Ipv4> local_ipv4,
                     std::optional<Ipv6> ipv6, std::vector<std::uint16_t> udp_ports,
                     std::uint16_t tcp_port, bool update_local_ipv4, PunchModel punch_model,
                     NatTestOptions options = {});
inline NatTest nat_test_clone(const NatTest& t) {
  return t;
}

// The local address that a route to a public address would use; no datagram is sent.
Result<Ipv4> discover_local_ipv4();
std::optional<Ipv4> discover_local_ipv4_logged();
Result<Ipv6> discover_local_ipv6();
std::optional<Ipv6> discover_local_ipv6_logged();

}  // namespace wexo
