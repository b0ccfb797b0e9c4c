/*
 * Finds out through STUN how this host looks from outside, in two separate ways. nat_type_test
 * opens its own short-lived sockets, queries several servers while blocking its thread, and writes
 * the NAT type, public addresses and port spread to the shared NatInfo. For sockets already in
 * use, stun_request builds a request and records its id and server under the socket's index;
 * stun_recv_data later accepts an answer only if it matches such a record, and then updates that
 * socket's address. The records have their own mutex, apart from the one around NatInfo, and the
 * two are not held together here.
 */
#include "engine/nat/stun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "engine/core/dns.h"
#include "engine/core/net_socket.h"
#include "engine/util/io_error.h"
#include "engine/util/log.h"

namespace wexo {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kStunRecvBuffer = 10240;

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// A dual-stack socket reports an IPv4 sender as ::ffff:a.b.c.d. Request targets and answer sources
// both pass through here, so the same server compares equal in either form. A real IPv6 address
// gives nothing.
std::optional<SocketAddr> as_ipv4(const SocketAddr& a) {
  if (a.address().is_v4()) return a;
  const auto v6 = a.address().to_v6();
  if (v6.is_v4_mapped()) {
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), a.port());
  }
  return std::nullopt;
}

// Waits for one datagram on the connected socket until `timeout` has passed.
Result<std::size_t> receive_for(asio::io_context& io, udp::socket& s, std::span<std::uint8_t> buf,
                                std::chrono::milliseconds timeout) {
  // Fixed once, so wake-ups without a datagram do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    boost::system::error_code ec;
    // The socket must be non-blocking, or this call could sleep past the deadline. It runs before
    // the time is tested, so even a zero timeout picks up a datagram that is already there.
    const std::size_t n = s.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
    if (!ec) return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again) return fail(io_error(ec));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(Error{ErrorKind::TimedOut, "receive timed out"});
    wait_readable(io, s, deadline - now);
  }
}

std::string set_text(const std::set<SocketAddr>& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& a : s) {
    if (!first) out += ", ";
    first = false;
    out += addr_text(a);
  }
  return out + "}";
}

std::string list_text(const std::vector<std::string>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", \"" : "\"") + l[i] + "\"";
  return out + "]";
}

std::string optional_addr_text(const std::optional<SocketAddr>& a) {
  return a ? "Some(" + addr_text(*a) + ")" : "None";
}

bool stopping(const NatTypeTestOptions& o) {
  return o.stop && o.stop->load();
}

}  // namespace

// Turns "host:port" or a literal address into endpoints. A literal needs no lookup; anything else
// may block on DNS.
Result<std::vector<SocketAddr>> resolve_stun_server(const std::string& text) {
  if (auto literal = parse_socket_addr(text)) return std::vector<SocketAddr>{*literal};
  // Splits at the last colon: "host:3478" gives "host" and "3478". The port must be a number,
  // since numeric_service refuses service names.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail(Error::other("invalid socket address " + text));
  asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(text.substr(0, colon), text.substr(colon + 1),
                                  udp::resolver::numeric_service, ec);
  if (ec) return fail(io_error(ec));
  std::vector<SocketAddr> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

// The socket must already be connected to server_addr, because send() names no destination. The
// timeout applies to each of the two attempts, so a silent server costs twice that time.
Result<StunQueryResult> stun_query(asio::io_context& io, udp::socket& socket,
                                   const std::string& server, const SocketAddr& server_addr,
                                   bool change_ip, bool change_port, const stun::TransactionId& id,
                                   std::chrono::milliseconds timeout, const AddressPolicy& policy,
                                   const std::atomic<bool>* stop) {
  // Both attempts send the same id, so a late answer to the first is still accepted during the
  // second.
  const auto request = stun::encode_binding_request(id, change_ip, change_port);
  std::vector<std::uint8_t> buf(kStunRecvBuffer);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (stop && stop->load()) break;
    boost::system::error_code ec;
    socket.send(asio::buffer(request), 0, ec);
    // A failed send ends the query at once, while a failed receive still leaves the second
    // attempt.
    if (ec) return fail(io_error(ec));
    auto n = receive_for(io, socket, buf, timeout);
    if (!n) {
      log::target("wexo::nat::stun")->warn("stun {} error {}", server, n.error().message);
      continue;
    }
    // Another type, another id or no mapping at all: not the answer to this query.
    auto r = read_type_test_answer(std::span<const std::uint8_t>(buf.data(), *n), id, server_addr,
                                   policy);
    // An unusable datagram uses up the attempt: the loop sends again instead of listening for the
    // rest of the timeout.
    if (r) return *r;
  }
  return fail(Error::other("stun response err"));
}

Result<NatInfo> nat_type_test(const NatTest& nat, std::optional<Ipv4> local_ipv4,
                              std::optional<Ipv6> ipv6, LocalInterface interface,
                              NatTypeTestOptions options) {
  auto stun_log = log::target("wexo::nat::stun");
  std::vector<std::string> servers = nat.stun_server;
  // With six or more servers a random five are asked, which bounds the length of the test; shorter
  // lists keep their order.
  if (servers.size() >= 6) {
    std::shuffle(servers.begin(), servers.end(), rng());
    servers.resize(5);
    log::target("wexo::nat")->info("stun_server truncate {}", list_text(servers));
  }
  bool cone = true;
  std::uint16_t overall_range = 0;
  std::set<Ipv4> overall;
  // Each pass binds a new socket to port 0, so the system picks the local port and the mapping is
  // observed twice independently.
  for (int pass = 0; pass < 2; ++pass) {
    asio::io_context io;
    auto socket = bind_udp(io, SocketAddr(Ipv4::any(), 0), true, interface);
    boost::system::error_code ec;
    if (socket) socket->non_blocking(true, ec);
    if (!socket || ec) {
      stun_log->warn("{}", socket ? io_error(ec).message : socket.error().message);
      // A pass without a socket is skipped. If both are, no address is found and the test fails
      // below.
      continue;
    }
    std::set<SocketAddr> pass_set;
    for (const auto& server : servers) {
      if (stopping(options)) return fail(Error::other("nat test stopped"));
      auto resolved = resolve_stun_server(server);
      bool connected = false;
      SocketAddr server_addr;
      Error err = Error::other("no address");
      if (resolved) {
        for (const auto& a : *resolved) {
          // The one socket of the pass is reconnected for each server, so differing mapped
          // addresses come from the NAT and not from a change of socket.
          socket->connect(a, ec);
          if (!ec) {
            connected = true;
            server_addr = a;
            break;
          }
          err = io_error(ec);
        }
      } else {
        err = resolved.error();
      }
      if (!connected) {
        stun_log->warn("stun {} error {} ", server, err.message);
        continue;
      }
      const std::uint64_t r = rng()();
      const auto first_id = stun::make_transaction_id(0, r);
      auto first = stun_query(io, *socket, server, server_addr, true, true, first_id,
                              options.read_timeout, nat.policy, options.stop);
      if (!first) {
        stun_log->warn("stun {} error {} ", server, first.error().message);
        continue;
      }
      std::set<SocketAddr> server_set;
      if (first->mapped) server_set.insert(*first->mapped);
      // The changed address is this server's second probe and nothing else: one query there.
      if (first->changed && !stopping(options)) {
        socket->connect(*first->changed, ec);
        if (!ec) {
          // Uses the next id, so a late answer to the first query cannot pass for this one.
          auto second = stun_query(io, *socket, server, *first->changed, false, false,
                                   stun::next_transaction_id(first_id), options.read_timeout,
                                   nat.policy, options.stop);
          if (!second) {
            stun_log->warn("stun {} error {} ", server, second.error().message);
          } else if (second->mapped) {
            server_set.insert(*second->mapped);
          }
        }
      }
      stun_log->info("stun {} mapped_addr {}  changed_addr {}", server, set_text(server_set),
                     optional_addr_text(first->changed));
      pass_set.insert(server_set.begin(), server_set.end());
    }
    socket->close(ec);
    std::optional<std::uint16_t> lo, hi;
    for (const auto& a : pass_set) {
      if (!a.address().is_v4()) continue;
      overall.insert(a.address().to_v4());
      // The first port seen sets both ends, and later ones widen the span.
      lo = std::min<std::uint16_t>(lo.value_or(a.port()), a.port());
      hi = std::max<std::uint16_t>(hi.value_or(a.port()), a.port());
    }
    // The spread is taken within a pass, and the larger one is kept. Ports 40000 and 40003 in one
    // pass and 51000 in the other give 3, not 11000.
    if (lo) overall_range = std::max<std::uint16_t>(overall_range, *hi - *lo);
    // Two different mapped addresses for one socket mean Symmetric, and one such pass settles it.
    // A pass with one address or none leaves the verdict as it is.
    if (pass_set.size() >= 2) cone = false;
  }
  // Tested again before publishing, so a stopped test does not change the shared info. An empty
  // result leaves it alone as well.
  if (stopping(options)) return fail(Error::other("nat test stopped"));
  if (overall.empty()) return fail(Error::other("public_ips.is_empty"));
  std::lock_guard lock(nat.shared->mutex);
  NatInfo& info = nat.shared->info;
  info.nat_type = cone ? NatType::Cone : NatType::Symmetric;
  info.public_ips.assign(overall.begin(), overall.end());
  info.public_port_range = overall_range;
  // A missing local IPv4 keeps the earlier value, whereas a missing IPv6 clears it. The public
  // ports are not touched here.
  if (local_ipv4) info.local_ipv4 = local_ipv4;
  info.ipv6 = ipv6;
  // Raised under the lock after the fields are written, so whoever sees the new count and then
  // takes the lock finds this test's results.
  nat.shared->tests_done.fetch_add(1);
  return info;
}

// Sends nothing itself: the caller must send the bytes to the target from the socket with this
// index, or the answer will not match its record. Resolving the name may block.
Result<StunRequest> stun_request(const NatTest& nat, std::size_t index) {
  const auto& list = nat.stun_server;
  if (list.empty()) return fail(Error::other("stun server list is empty"));
  const std::string& server =
      list.size() == 1
          ? list[0]
          : list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng())];
  auto resolved = resolve_stun_server(server);
  if (!resolved) return fail(resolved.error());
  if (resolved->empty()) return fail(Error::other(fmt::format("stun error {}", server)));
  const SocketAddr target = resolved->front();
  const auto id = stun::make_transaction_id(kStunRequestMarker, rng()());
  // Only IPv4 targets are recorded, in line with stun_recv_data, which accepts only IPv4 sources.
  if (auto v4 = as_ipv4(target)) {
    std::lock_guard lock(nat.shared->stun_mutex);
    auto& e = nat.shared->stun;
    if (e.sent.size() <= index) e.sent.resize(index + 1);
    auto& sent = e.sent[index];
    // Recorded before the caller can send, so the answer cannot arrive ahead of its record.
    sent.push_back({id, *v4});
    // The oldest request goes first, which keeps the list bounded; an answer to a dropped one is
    // then ignored.
    if (sent.size() > StunExpectations::kIdsPerSocket) sent.erase(sent.begin());
  }
  return StunRequest{stun::encode_binding_request(id, false, false), target};
}

// Returns false only for a datagram that is not a STUN answer and is left to the caller. True
// means consumed, even when nothing was updated.
bool stun_recv_data(const NatTest& nat, std::size_t index, const SocketAddr& source,
                    std::span<const std::uint8_t> bytes) {
  // 0x0101 is the STUN type of a successful binding response.
  if (bytes.size() < 2 || bytes[0] != 0x01 || bytes[1] != 0x01) return false;
  // From here on the datagram is ours: whatever is wrong with it, it is dropped unlogged.
  auto m = stun::decode_message(bytes);
  if (!m || stun::transaction_head(m->id) != kStunRequestMarker) return true;
  if (!m->mapped || m->mapped->is_v6) return true;
  auto from = as_ipv4(source);
  if (!from) return true;
  {
    std::lock_guard lock(nat.shared->stun_mutex);
    const auto& e = nat.shared->stun;
    // No request was recorded for this socket, so there is no answer to expect.
    if (index >= e.sent.size()) return true;
    const auto& sent = e.sent[index];
    // The answer comes from where its request went.
    if (std::none_of(sent.begin(), sent.end(), [&](const StunExpectations::Sent& s) {
          // Id and server must belong to the same record: a known id from another address does not
          // count, nor does one sent from another socket.
          return s.id == m->id && s.server == *from;
        })) {
      return true;
    }
  }
  const Ipv4 mapped(m->mapped->v4());
  // A mapped address the policy does not take as global is no use as a public address.
  if (!is_ipv4_global(mapped, nat.policy)) return true;
  bool changed;
  {
    std::lock_guard lock(nat.shared->mutex);
    // Updates only the entry for this socket's index. Logging waits until the lock is released and
    // happens only on a change, so repeated equal answers stay quiet.
    changed = nat_info_update_addr(nat.shared->info, index, mapped, m->mapped->port, nat.policy);
  }
  if (changed) {
    log::target("wexo::nat")
        ->info("回应地址{}:{},来源stun {}", mapped.to_string(), m->mapped->port, addr_text(*from));
  }
  return true;
}

}  // namespace wexo
