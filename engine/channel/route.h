// Paths to peers: `RouteKey` (one path), `Route` (a path with its hop count and round-trip time)
// and `RouteTable`, which keeps every peer's paths ordered by measured round-trip time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

// An unmeasured path.
inline constexpr std::int64_t kRtUnmeasured = 9999;

struct RouteKey {
  ConnectProtocol protocol = ConnectProtocol::UDP;
  std::uint64_t index = 0;
  SocketAddr addr;
  bool operator==(const RouteKey&) const = default;
};
// RouteKey { protocol: TCP, index: 3, addr: 10.0.0.2:29872 }
std::string debug_text(const RouteKey& k);

struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const;
};

struct Route {
  ConnectProtocol protocol = ConnectProtocol::UDP;
  std::uint64_t index = 0;
  SocketAddr addr;
  std::uint8_t metric = 1;
  std::int64_t rt = kRtUnmeasured;

  static Route from_key(const RouteKey& k, std::uint8_t metric, std::int64_t rt) {
    return Route{k.protocol, k.index, k.addr, metric, rt};
  }
  RouteKey key() const { return RouteKey{protocol, index, addr}; }
  bool operator==(const Route&) const = default;
};
std::string debug_text(const Route& r);

// 64-bit FNV-1a over the four address bytes in address order.
struct Fnv1aIpv4Hash {
  std::size_t operator()(std::uint32_t ip) const;
};

struct IdleTimeout {
  std::uint32_t ip;
  Route route;
};
struct IdleWait {
  std::chrono::nanoseconds wait;
};
using IdleResult = std::variant<std::monostate, IdleTimeout, IdleWait>;

class RouteTable {
 public:
  using Clock = std::chrono::steady_clock;

  RouteTable(std::size_t channel_num, UseChannelType use_channel_type, bool first_latency);

  bool add_route(std::uint32_t ip, const Route& route) { return add_route_impl(ip, route, false); }
  bool add_route_if_absent(std::uint32_t ip, const Route& route) {
    return add_route_impl(ip, route, true);
  }
  void remove_route(std::uint32_t ip, const RouteKey& key);
  Result<Route> get_route_by_id(std::uint32_t ip, std::size_t n) const;
  std::optional<Route> first_route(std::uint32_t ip) const;
  std::optional<Route> first_direct_route(std::uint32_t ip) const;
  bool has_enough_direct_routes(std::uint32_t ip) const;
  std::size_t direct_route_count(std::uint32_t ip) const;
  std::vector<std::pair<std::uint32_t, Route>> direct_peer_routes() const;
  std::vector<std::pair<std::uint32_t, std::vector<Route>>> all_routes() const;
  void update_read_time(std::uint32_t ip, const RouteKey& key);
  // When the route `key` of `ip` was last heard from (nanoseconds of the table's clock), if the
  // table has it.
  std::optional<std::int64_t> last_read(std::uint32_t ip, const RouteKey& key) const;
  // The table's clock, in the nanoseconds that last_read answers in.
  std::int64_t clock_ns() const { return now_ns(); }
  IdleResult next_idle_route(std::chrono::nanoseconds idle) const;

  std::size_t channel_num() const { return channel_num_; }
  UseChannelType use_channel_type() const { return use_channel_type_; }
  bool first_latency() const { return first_latency_; }

  // Tests replace the clock to age routes without sleeping.
  void set_clock_for_test(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Entry {
    Route route;
    // Nanoseconds of the monotonic clock; replaced while the table is only read-locked.
    std::atomic<std::int64_t> last_read{0};
    Entry(Route r, std::int64_t t) : route(std::move(r)), last_read(t) {}
    Entry(const Entry& o) : route(o.route), last_read(o.last_read.load()) {}
    Entry& operator=(const Entry& o) {
      route = o.route;
      last_read.store(o.last_read.load());
      return *this;
    }
  };

  bool add_route_impl(std::uint32_t ip, const Route& route, bool only_if_absent);
  std::int64_t now_ns() const;
  static void sort_by_rt(std::vector<Entry>& list);

  std::size_t channel_num_;
  UseChannelType use_channel_type_;
  bool first_latency_;
  std::function<Clock::time_point()> now_;
  // Guards `routes_`.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::vector<Entry>, Fnv1aIpv4Hash> routes_;
};

// Equal addresses, or the same port and the same IPv4 address where an IPv6 address names an
// IPv4 one only in its IPv4-compatible or IPv4-mapped form.
bool same_socket_addr(const SocketAddr& a, const SocketAddr& b);

}  // namespace wexo
