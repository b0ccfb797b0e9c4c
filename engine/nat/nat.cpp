/*
 * Keeps the host's record of its own addresses and ports, and finds its local addresses by asking
 * the system which source address a route would use. nat_test_new cleans the given addresses and
 * puts them into a shared block; the update methods lock that block's mutex and leave the change
 * to nat_info_update_addr. Readers either compare an address under the same lock or take a full
 * copy. Ports, policy and clock sit in the NatTest itself and are read without the lock, so they
 * should be settled before threads use it.
 */
#include "engine/nat/nat.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/core/net_hooks.h"
#include "engine/util/io_error.h"
#include "engine/util/log.h"

namespace wexo {
namespace asio = boost::asio;
namespace {

std::string port_list(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

std::string ip_list(const std::vector<Ipv4>& ips) {
  std::string out = "[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) out += ", ";
    out += ips[i].to_string();
  }
  return out + "]";
}

template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? "Some(" + v->to_string() + ")" : "None";
}

std::optional<Ipv4> clean_local_ipv4(std::optional<Ipv4> a) {
  if (!a) return a;
  const auto o = a->to_bytes();
  if ((o[0] >= 224 && o[0] <= 239) || a->to_uint() == 0xFFFFFFFF || a->to_uint() == 0 ||
      o[0] == 127) {
    return std::nullopt;
  }
  return a;
}

// Drops multicast (first byte 0xFF), :: and ::1. Global reach is not tested here;
// discover_local_ipv6_logged does that for addresses it finds.
std::optional<Ipv6> clean_ipv6(std::optional<Ipv6> a) {
  if (!a) return a;
  if (a->to_bytes()[0] == 0xFF || a->is_unspecified() || a->is_loopback()) return std::nullopt;
  return a;
}

bool has_port(const std::vector<std::uint16_t>& ports, std::uint16_t p) {
  return std::find(ports.begin(), ports.end(), p) != ports.end();
}

}  // namespace

std::vector<Ipv4Net> host_local_networks() {
  std::vector<Ipv4Net> out;
  auto list = net_hooks()->list_interfaces();
  // A failed listing gives the same empty result as a host without addresses, so callers cannot
  // tell the two apart.
  if (!list) return out;
  for (const auto& e : *list) {
    for (std::size_t i = 0; i < e.ipv4.size(); ++i) {
      if (e.ipv4[i].is_loopback()) continue;
      // Prefixes pair with addresses by position. With two addresses and one prefix, the second
      // address gets /32 and matches only itself.
      std::uint8_t prefix = i < e.ipv4_prefix.size() ? e.ipv4_prefix[i] : 32;
      // A mask of nothing would make every address local.
      if (prefix == 0 || prefix > 32) prefix = 32;
      out.push_back({e.ipv4[i], prefix});
    }
  }
  return out;
}

const char* debug_name(NatType t) {
  return t == NatType::Cone ? "Cone" : "Symmetric";
}

std::string debug_text(const NatInfo& n) {
  return fmt::format(
      "NatInfo {{ public_ips: {}, public_ports: {}, public_port_range: {}, nat_type: {}, "
      "local_ipv4: {}, ipv6: {}, udp_ports: {}, tcp_port: {}, public_tcp_port: {}, "
      "punch_model: {} }}",
      ip_list(n.public_ips), port_list(n.public_ports), n.public_port_range, debug_name(n.nat_type),
      optional_text(n.local_ipv4), optional_text(n.ipv6), port_list(n.udp_ports), n.tcp_port,
      n.public_tcp_port, to_string(n.punch_model));
}

// The port and the address are judged apart: a port is stored even when the address is not global,
// and port 0 or an index past the list leaves the ports alone while the address is still
// considered. For example, index 0 going from 4000 to 5000 with a known address changes only the
// port and returns true.
bool nat_info_update_addr(NatInfo& nat, std::size_t index, Ipv4 ip, std::uint16_t port,
                          const AddressPolicy& policy) {
  bool changed = false;
  if (port != 0 && index < nat.public_ports.size()) {
    if (nat.public_ports[index] != port) {
      log::target("wexo::nat")->info("端口变化={}:{} index={}", ip.to_string(), port, index);
      nat.public_ports[index] = port;
      changed = true;
    }
  }
  // The search keeps public_ips free of duplicates. Addresses are appended and not removed here,
  // so the list grows with each new global address.
  if (is_ipv4_global(ip, policy) &&
      std::find(nat.public_ips.begin(), nat.public_ips.end(), ip) == nat.public_ips.end()) {
    nat.public_ips.push_back(ip);
    log::target("wexo::nat")->info("ip变化={},{}", ip.to_string(), ip_list(nat.public_ips));
    return true;
  }
  return changed;
}

std::chrono::steady_clock::time_point NatTest::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

// A true result also claims the time slot, so ask only when a test will follow. Exactly 10 s after
// the last test is still too early; the gap must be longer.
bool NatTest::nat_test_can_update() const {
  std::int64_t last = shared->last_test_ns.load();
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  if (now_ns - last <= std::chrono::nanoseconds(std::chrono::seconds(10)).count()) return false;
  // If two threads read the same old time, the exchange succeeds for one of them and the other
  // gets false, so one test starts.
  return shared->last_test_ns.compare_exchange_strong(last, now_ns);
}

bool NatTest::nat_update_addr(std::size_t index, Ipv4 ip, std::uint16_t port) const {
  std::lock_guard lock(shared->mutex);
  return nat_info_update_addr(shared->info, index, ip, port, policy);
}

bool NatTest::nat_update_tcp_report(Ipv4 ip) const {
  std::lock_guard lock(shared->mutex);
  // The list's size is one past its last index, and the port is 0; either alone makes the update
  // skip the ports.
  return nat_info_update_addr(shared->info, shared->info.public_ports.size(), ip, 0, policy);
}

void NatTest::update_public_tcp_port(std::uint16_t port) const {
  std::lock_guard lock(shared->mutex);
  shared->info.public_tcp_port = port;
}

bool NatTest::is_local_tcp(const SocketAddr& a) const {
  // The port test comes first because tcp_port is the NatTest's own field and needs no lock; most
  // foreign addresses need not touch the mutex.
  if (!a.address().is_v4() || a.port() != tcp_port) return false;
  std::lock_guard lock(shared->mutex);
  return shared->info.local_ipv4 && *shared->info.local_ipv4 == a.address().to_v4();
}

bool NatTest::is_local_udp(const SocketAddr& a) const {
  if (!a.address().is_v4() || !has_port(udp_ports, a.port())) return false;
  std::lock_guard lock(shared->mutex);
  return shared->info.local_ipv4 && *shared->info.local_ipv4 == a.address().to_v4();
}

bool NatTest::is_local_address(bool is_tcp, const SocketAddr& a) const {
  if (is_tcp ? a.port() != tcp_port : !has_port(udp_ports, a.port())) return false;
  std::lock_guard lock(shared->mutex);
  // Unlike is_local_udp and is_local_tcp, this one also matches IPv6. After this branch the
  // address must be IPv4, so to_v4() below cannot throw.
  if (a.address().is_v6()) {
    return shared->info.ipv6 && *shared->info.ipv6 == a.address().to_v6();
  }
  return shared->info.local_ipv4 && *shared->info.local_ipv4 == a.address().to_v4();
}

// Copies the whole record under the lock, so the caller can work through one consistent state
// without holding it.
NatInfo NatTest::nat_info_snapshot() const {
  std::lock_guard lock(shared->mutex);
  return shared->info;
}

NatTest nat_test_new(std::vector<std::string> stun_server, std::optional<Ipv4> local_ipv4,
                     std::optional<Ipv6> ipv6, std::vector<std::uint16_t> udp_ports,
                     std::uint16_t tcp_port, bool update_local_ipv4, PunchModel punch_model,
                     NatTestOptions options) {
  NatTest t;
  t.stun_server = std::move(stun_server);
  // Copied, not moved: the list is still needed for the size of public_ports and for the NatInfo
  // below.
  t.udp_ports = udp_ports;
  t.tcp_port = tcp_port;
  t.update_local_ipv4 = update_local_ipv4;
  // The default is read once, here; setting a new default later does not reach this NatTest.
  t.policy = options.policy.value_or(default_address_policy());
  t.clock = std::move(options.clock);
  t.shared = std::make_shared<NatShared>();
  NatInfo& n = t.shared->info;
  // One slot per UDP port, with 0 for not yet known. The size also fixes which indexes
  // nat_info_update_addr accepts.
  n.public_ports.assign(udp_ports.size(), 0);
  n.nat_type = NatType::Cone;
  n.local_ipv4 = clean_local_ipv4(local_ipv4);
  n.ipv6 = clean_ipv6(ipv6);
  n.udp_ports = std::move(udp_ports);
  n.tcp_port = tcp_port;
  n.punch_model = punch_model;
  // Uses the clock set above. The last test is dated 100 s back so that the first one may run at
  // once: at 500 s it is stored as 400 s, well over the 10 s gap.
  auto now = t.now().time_since_epoch();
  // A clock younger than 100 s cannot go that far back: the first test then waits its 10 s.
  if (now >= std::chrono::seconds(100)) now -= std::chrono::seconds(100);
  t.shared->last_test_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return t;
}

namespace {

// Each step runs only while ec is clear, so the first failure is the one returned. Connecting a
// UDP socket makes the system choose a route and with it a source address.
template <class Addr>
Result<Addr> discover_local(const char* any, const char* probe) {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::udp::socket s(io);
  const asio::ip::udp::endpoint bind_to(asio::ip::make_address(any), 0);
  s.open(bind_to.protocol(), ec);
  if (!ec) s.bind(bind_to, ec);
  if (!ec) s.connect(asio::ip::udp::endpoint(asio::ip::make_address(probe), 80), ec);
  asio::ip::udp::endpoint local;
  // Must follow connect: before it, the socket is bound to the wildcard address and would report
  // that.
  if (!ec) local = s.local_endpoint(ec);
  if (ec) return fail(io_error(ec));
  if constexpr (std::is_same_v<Addr, Ipv4>) {
    return local.address().is_v4() ? local.address().to_v4() : Ipv4::any();
  } else {
    return local.address().is_v6() ? local.address().to_v6() : Ipv6::any();
  }
}

}  // namespace

Result<Ipv4> discover_local_ipv4() {
  return discover_local<Ipv4>("0.0.0.0", "8.8.8.8");
}

std::optional<Ipv4> discover_local_ipv4_logged() {
  auto r = discover_local_ipv4();
  if (!r) {
    log::target("wexo::nat")->warn("获取ipv4失败：{}", r.error().message);
    return std::nullopt;
  }
  return *r;
}

Result<Ipv6> discover_local_ipv6() {
  return discover_local<Ipv6>("::", "2001:4860:4860:0000:0000:0000:0000:8888");
}

std::optional<Ipv6> discover_local_ipv6_logged() {
  auto r = discover_local_ipv6();
  if (!r) {
    log::target("wexo::nat")->warn("获取ipv6失败：{}", r.error().message);
    return std::nullopt;
  }
  // A link-local or fd00:: address also ends as empty, without the warning that a failed lookup
  // logs.
  if (!is_ipv6_global(*r)) return std::nullopt;
  return *r;
}

}  // namespace wexo
