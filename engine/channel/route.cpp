/*
 * Keeps, for each virtual address, a list of the routes that reach it, and picks among them for
 * the send paths. Adding a route applies the metric rules and refreshes known keys; lookups, idle
 * checks and read-time updates go through the same map. One shared mutex guards the map and its
 * lists: changes to their structure take it exclusively, while readers share it and get copies, so
 * a returned route may already be gone from the table.
 */
#include "engine/channel/route.h"

#include <algorithm>

#include <fmt/format.h>

namespace wexo {

std::string debug_text(const RouteKey& k) {
  return fmt::format("RouteKey {{ protocol: {}, index: {}, addr: {} }}", to_string(k.protocol),
                     k.index, addr_text(k.addr));
}

std::string debug_text(const Route& r) {
  return fmt::format("Route {{ protocol: {}, index: {}, addr: {}, metric: {}, rt: {} }}",
                     to_string(r.protocol), r.index, addr_text(r.addr), r.metric, r.rt);
}

namespace {
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Xor comes before the multiplication, as FNV-1a requires; the product wraps modulo 2^64 by
// design.
std::uint64_t fnv(std::uint64_t h, std::uint8_t b) {
  return (h ^ b) * kFnvPrime;
}
}  // namespace

std::size_t Fnv1aIpv4Hash::operator()(std::uint32_t ip) const {
  std::uint64_t h = kFnvOffset;
  for (int shift = 24; shift >= 0; shift -= 8) h = fnv(h, static_cast<std::uint8_t>(ip >> shift));
  return static_cast<std::size_t>(h);
}

// Hashes the fields byte by byte rather than the object's memory, where padding could make equal
// keys differ. The IPv6 scope is left out, so keys that differ only there merely collide.
std::size_t RouteKeyHash::operator()(const RouteKey& k) const {
  std::uint64_t h = kFnvOffset;
  h = fnv(h, static_cast<std::uint8_t>(k.protocol));
  for (int i = 0; i < 8; ++i) h = fnv(h, static_cast<std::uint8_t>(k.index >> (8 * i)));
  if (k.addr.address().is_v4()) {
    for (auto b : k.addr.address().to_v4().to_bytes()) h = fnv(h, b);
  } else {
    for (auto b : k.addr.address().to_v6().to_bytes()) h = fnv(h, b);
  }
  h = fnv(h, static_cast<std::uint8_t>(k.addr.port() >> 8));
  h = fnv(h, static_cast<std::uint8_t>(k.addr.port()));
  return static_cast<std::size_t>(h);
}

RouteTable::RouteTable(std::size_t channel_num, UseChannelType use_channel_type, bool first_latency)
    : channel_num_(channel_num),
      use_channel_type_(use_channel_type),
      first_latency_(first_latency),
      now_([] { return Clock::now(); }) {
  routes_.reserve(64);
}

// A plain integer, so that it fits the atomic last_read and can be updated under a shared lock.
std::int64_t RouteTable::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
}

// Stable, so routes with equal rt keep their relative order.
void RouteTable::sort_by_rt(std::vector<Entry>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.route.rt < b.route.rt; });
}

// Returns true when the route's key is in the table afterwards, and false when the route was
// refused: P2p mode takes only metric 1, and without first_latency_ a listed route with a lower
// metric wins. With only_if_absent a known key keeps its values.
bool RouteTable::add_route_impl(std::uint32_t ip, const Route& route, bool only_if_absent) {
  if (use_channel_type_ == UseChannelType::P2p && route.metric != 1) return false;
  const RouteKey key = route.key();
  if (only_if_absent) {
    // A key that is already known is settled under the shared lock, without holding up readers.
    std::shared_lock lock(mu_);
    auto it = routes_.find(ip);
    if (it != routes_.end()) {
      for (const auto& e : it->second)
        if (e.route.key() == key) return true;
    }
  }
  // The lock was released in between and another thread may have added the key, so the loop below
  // checks for it again.
  std::unique_lock lock(mu_);
  auto& list = routes_[ip];
  if (list.capacity() < 4) list.reserve(4);
  for (auto& e : list) {
    // Tested before the key, so it also applies to a known route: one listed with metric 1 and
    // reported again with metric 2 is refused and stays at 1.
    if (e.route.metric < route.metric && !first_latency_) {
      if (list.empty()) routes_.erase(ip);
      return false;
    }
    if (e.route.key() == key) {
      if (only_if_absent) return true;
      e.route.metric = route.metric;
      e.route.rt = route.rt;
      e.last_read.store(now_ns());
      // Sorting moves the entries, so `e` may refer to a different route afterwards and must not
      // be used again.
      sort_by_rt(list);
      return true;
    }
  }
  // The first direct route pushes out the relayed ones: metrics 2 and 2 plus a new 1 leave only
  // the new route. With first_latency_ they stay, as rt decides there.
  if (route.metric == 1 && !first_latency_) {
    std::erase_if(list, [](const Entry& e) { return e.route.metric != 1; });
  }
  sort_by_rt(list);
  list.emplace_back(route, now_ns());
  return true;
}

void RouteTable::remove_route(std::uint32_t ip, const RouteKey& key) {
  std::unique_lock lock(mu_);
  auto it = routes_.find(ip);
  if (it == routes_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.route.key() == key; });
  // Dropping emptied lists lets next_idle_route report an empty table once the last route is gone.
  if (it->second.empty()) routes_.erase(it);
}

// `n` lets a caller step through the routes on retries: with 3 routes, n = 4 picks index 1. An
// unmeasured pick gives way to the first measured route, and if there is none the result is
// NotFound. With first_latency_ the front route is returned whatever `n` is.
Result<Route> RouteTable::get_route_by_id(std::uint32_t ip, std::size_t n) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(ip);
  if (it == routes_.end() || it->second.empty()) return fail(Error::not_found("route not found"));
  const auto& list = it->second;
  if (first_latency_) return list.front().route;
  const auto& pick = list[n % list.size()];
  if (pick.route.rt != kRtUnmeasured) return pick.route;
  for (const auto& e : list)
    if (e.route.rt != kRtUnmeasured) return e.route;
  return fail(Error::not_found("route not found"));
}

std::optional<Route> RouteTable::first_route(std::uint32_t ip) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(ip);
  if (it == routes_.end() || it->second.empty()) return std::nullopt;
  return it->second.front().route;
}

std::optional<Route> RouteTable::first_direct_route(std::uint32_t ip) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(ip);
  if (it == routes_.end()) return std::nullopt;
  for (const auto& e : it->second)
    if (e.route.metric == 1) return e.route;
  return std::nullopt;
}

std::size_t RouteTable::direct_route_count(std::uint32_t ip) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(ip);
  if (it == routes_.end()) return 0;
  return static_cast<std::size_t>(std::count_if(
      it->second.begin(), it->second.end(), [](const Entry& e) { return e.route.metric == 1; }));
}

bool RouteTable::has_enough_direct_routes(std::uint32_t ip) const {
  std::shared_lock lock(mu_);
  // An unknown address is never enough, even if channel_num_ is 0.
  if (routes_.find(ip) == routes_.end()) return false;
  // direct_route_count locks the same mutex, and a thread must not lock a shared_mutex it already
  // holds.
  lock.unlock();
  return direct_route_count(ip) >= channel_num_;
}

// Lists each peer once, with its first direct route; peers reached only through relays are left
// out.
std::vector<std::pair<std::uint32_t, Route>> RouteTable::direct_peer_routes() const {
  std::vector<std::pair<std::uint32_t, Route>> out;
  out.reserve(8);
  std::shared_lock lock(mu_);
  for (const auto& [ip, list] : routes_) {
    for (const auto& e : list) {
      if (e.route.metric == 1) {
        out.emplace_back(ip, e.route);
        break;
      }
    }
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::vector<Route>>> RouteTable::all_routes() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::uint32_t, std::vector<Route>>> out;
  out.reserve(std::max<std::size_t>(4, routes_.size()));
  for (const auto& [ip, list] : routes_) {
    std::vector<Route> rs;
    rs.reserve(list.size());
    for (const auto& e : list) rs.push_back(e.route);
    out.emplace_back(ip, std::move(rs));
  }
  return out;
}

// A shared lock is enough because no list changes shape, only the atomic time of one entry.
void RouteTable::update_read_time(std::uint32_t ip, const RouteKey& key) {
  std::shared_lock lock(mu_);
  auto it = routes_.find(ip);
  if (it == routes_.end()) return;
  for (auto& e : it->second) {
    if (e.route.key() == key) {
      // Entries are only read-locked here; last_read is an atomic cell of its own.
      const_cast<std::atomic<std::int64_t>&>(e.last_read).store(now_ns());
      return;
    }
  }
}

std::optional<std::int64_t> RouteTable::last_read(std::uint32_t ip, const RouteKey& key) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(ip);
  if (it == routes_.end()) return std::nullopt;
  for (const auto& e : it->second) {
    if (e.route.key() == key) return e.last_read.load();
  }
  return std::nullopt;
}

// Returns the first route found to be idle for the full period, not the most idle one. Nothing is
// removed, so unless the caller removes or refreshes that route, the next call can return it
// again.
IdleResult RouteTable::next_idle_route(std::chrono::nanoseconds idle) const {
  std::shared_lock lock(mu_);
  if (routes_.empty()) return std::monostate{};
  const std::int64_t now = now_ns();
  std::int64_t longest = 0;
  for (const auto& [ip, list] : routes_) {
    for (const auto& e : list) {
      // Another thread may store a newer read time after `now` was taken; such a route counts as
      // just read.
      std::int64_t elapsed = std::max<std::int64_t>(0, now - e.last_read.load());
      if (elapsed >= idle.count()) return IdleTimeout{ip, e.route};
      longest = std::max(longest, elapsed);
    }
  }
  // The route closest to its limit sets the wait: with a limit of 10 s and routes idle for 3 s and
  // 7 s, the next check is due in 3 s.
  auto wait = idle.count() - longest;
  return IdleWait{std::chrono::nanoseconds(std::max<std::int64_t>(0, wait))};
}

namespace {
// Accepts IPv6 addresses that carry an IPv4 one in their last 4 bytes: the first 10 bytes must be
// zero and the next two either both 0xFF (mapped) or both zero (compatible).
std::optional<std::uint32_t> as_ipv4(const SocketAddr& a) {
  const auto& ad = a.address();
  if (ad.is_v4()) return ad.to_v4().to_uint();
  auto b = ad.to_v6().to_bytes();
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return std::nullopt;
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  bool compat = b[10] == 0 && b[11] == 0;
  if (!mapped && !compat) return std::nullopt;
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
         b[15];
}
}  // namespace

bool same_socket_addr(const SocketAddr& a, const SocketAddr& b) {
  if (a == b) return true;
  if (a.port() != b.port()) return false;
  auto x = as_ipv4(a);
  auto y = as_ipv4(b);
  return x && y && *x == *y;
}

}  // namespace wexo
