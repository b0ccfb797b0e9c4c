/*
 * Carries packets out of the engine over UDP sockets or open TCP connections and keeps the state
 * that choice depends on. A packet for a virtual address enters at send_ipv4_by_id, which takes a
 * route from the route table, sends by its key and falls back to the server where the mode allows
 * it. Sends by key or to the server count their bytes in the up meter only after they succeed. Sub
 * sockets, TCP senders and server keys each have their own mutex, and the methods here hold at
 * most one of the three at a time, which rules out a deadlock between them.
 */
#include "engine/channel/context.h"

#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "engine/util/io_error.h"
#include "engine/util/log.h"

namespace wexo {

namespace {
std::shared_ptr<spdlog::logger> lg() {
  static auto l = log::target("wexo::channel::context");
  return l;
}

// Uses the error_code overload, so a full buffer or an unreachable network comes back as a Status
// instead of an exception.
Status udp_send(UdpSocket& s, std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  boost::system::error_code ec;
  s.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (ec) return fail(io_error(ec));
  return {};
}
}  // namespace

// Reads bytes 8 to 11 in network order: 10, 26, 0, 5 give 0x0A1A0005.
std::uint32_t destination_of(std::span<const std::uint8_t> p) {
  if (p.size() < 12) return 0;
  return (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) |
         p[11];
}

// A rate of 0.25 becomes 250000, and 1.5 becomes 1500000 and is then cut to 1000000. NaN and
// negative values give 0.
std::uint32_t loss_rate_millionths(std::optional<double> rate) {
  if (!rate) return 0;
  double v = *rate * 1000000.0;
  if (std::isnan(v) || v <= 0) return 0;
  // Must come before the cast: converting a double beyond the range of uint32_t is undefined
  // behaviour.
  if (v > 4294967295.0) v = 4294967295.0;
  auto u = static_cast<std::uint32_t>(v);
  return std::min<std::uint32_t>(u, 1000000);
}

// The IPv4 socket count is also handed to the route table, where it is the number of direct routes
// that counts as enough for a peer.
ChannelContext::ChannelContext(std::shared_ptr<boost::asio::io_context> io,
                               std::vector<UdpSocket> main_sockets, std::size_t main_v4_count,
                               UseChannelType use_channel_type, bool first_latency,
                               ConnectProtocol protocol, std::optional<double> packet_loss_rate,
                               std::uint32_t packet_delay, TrafficMeterPtr up, TrafficMeterPtr down,
                               LocalInterface default_interface)
    : io_(std::move(io)),
      main_udp_sockets_(std::move(main_sockets)),
      main_v4_count_(main_v4_count),
      route_table_(main_v4_count, use_channel_type, first_latency),
      packet_loss_rate_(loss_rate_millionths(packet_loss_rate)),
      packet_delay_(packet_delay),
      default_interface_(default_interface),
      protocol_(protocol),
      up_(std::move(up)),
      down_(std::move(down)),
      hooks_(net_hooks()) {}

void ChannelContext::count_up(std::span<const std::uint8_t> packet) {
  if (up_) up_->add(destination_of(packet), packet.size());
}

void ChannelContext::count_up(std::uint32_t destination, std::uint64_t bytes) {
  if (up_) up_->add(destination, bytes);
}

// The copy is made under the lock, so the caller can send with it while other threads change the
// map.
std::optional<PacketSender> ChannelContext::tcp_sender(const RouteKey& key) const {
  std::shared_lock lock(tcp_mu_);
  auto it = tcp_senders_.find(key);
  if (it == tcp_senders_.end()) return std::nullopt;
  return it->second;
}

Status ChannelContext::send_by_key(std::span<const std::uint8_t> packet, const RouteKey& key) {
  return send_by_key(packet, key, Wait::No);
}

// Key indexes run through the main sockets first and then the sub sockets: with 2 main sockets,
// index 3 means sub socket 1. Only TCP looks at `wait`.
Status ChannelContext::send_by_key(std::span<const std::uint8_t> packet, const RouteKey& key,
                                   Wait wait) {
  if (key.protocol != ConnectProtocol::UDP) {
    if (auto s = send_tcp_by_key(packet, key, wait); !s) return s;
  } else if (key.index < main_udp_sockets_.size()) {
    if (auto s = udp_send(main_udp_sockets_[key.index], packet, key.addr); !s) return s;
  } else {
    // Held across the send as well, because the NAT-mode switch may replace the sockets under the
    // write lock.
    std::shared_lock lock(sub_mu_);
    std::size_t j = key.index - main_udp_sockets_.size();
    if (j >= sub_udp_sockets_.size()) return fail(Error::not_found(""));
    if (auto s = udp_send(sub_udp_sockets_[j], packet, key.addr); !s) return s;
  }
  count_up(packet);
  return {};
}

Status ChannelContext::send_to_server(std::span<const std::uint8_t> packet,
                                      const SocketAddr& server) {
  return send_to_server(packet, server, Wait::No);
}

// For TCP the address serves only as error text; the connection is the one stored by
// set_server_route_key, and without one the result is NotFound.
Status ChannelContext::send_to_server(std::span<const std::uint8_t> packet,
                                      const SocketAddr& server, Wait wait) {
  if (protocol_ != ConnectProtocol::UDP) {
    auto key = server_route_key();
    if (!key) return fail(Error::not_found("dest=" + addr_text(server)));
    if (auto s = send_tcp_by_key(packet, *key, wait); !s) return s;
  } else {
    // IPv4 sockets come first in the list, so main_v4_count_ is the index of the first socket
    // after them. With 2 sockets, both IPv4, an IPv6 server gives index 2 and fails with
    // "overflow".
    std::size_t i = server.address().is_v4() ? 0 : main_v4_count_;
    if (i >= main_udp_sockets_.size()) return fail(Error::other("overflow"));
    if (auto s = udp_send(main_udp_sockets_[i], packet, server); !s) return s;
  }
  count_up(packet);
  return {};
}

Status ChannelContext::send_tcp_by_key(std::span<const std::uint8_t> bytes, const RouteKey& key) {
  return send_tcp_by_key(bytes, key, Wait::No);
}

// Tries once under the shared lock. Only a full queue combined with Wait::ForRoom goes on to the
// blocking send, which uses a copy of the sender after the lock is released; any other result is
// returned as it is.
Status ChannelContext::send_tcp_by_key(std::span<const std::uint8_t> bytes, const RouteKey& key,
                                       Wait wait) {
  PacketSender waiting;
  {
    std::shared_lock lock(tcp_mu_);
    auto it = tcp_senders_.find(key);
    if (it == tcp_senders_.end()) return fail(Error::not_found("dest=" + debug_text(key)));
    auto sent = it->second.try_send(bytes);
    if (sent || wait == Wait::No || sent.error().kind != ErrorKind::WouldBlock) return sent;
    // Never wait holding the map: inserting or removing a connection would wait with us.
    waiting = it->second;
  }
  return waiting.send_wait(bytes, kBackPressureWait);
}

void ChannelContext::note_dropped(const RouteKey& key, const Error& why, std::size_t dropped,
                                  std::size_t total) const {
  lg()->warn("{}:{} ({} of {} packets dropped)", debug_text(key), why.message, dropped, total);
}

Status ChannelContext::send_udp_by_index(std::size_t i, std::span<const std::uint8_t> bytes,
                                         const SocketAddr& to) {
  if (i >= main_udp_sockets_.size()) return fail(Error::other("overflow"));
  return udp_send(main_udp_sockets_[i], bytes, to);
}

// Covers only the IPv4 main sockets. A failure is logged and the remaining sockets still get their
// turn.
void ChannelContext::try_send_all_main(std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  for (std::size_t i = 0; i < main_v4_count_; ++i) {
    if (auto s = udp_send(main_udp_sockets_[i], bytes, to); !s)
      lg()->warn("{},add={}", s.error().message, addr_text(to));
  }
}

// Blocks for at least 3 ms per sub socket and keeps the shared lock throughout, so with 80 sub
// sockets a caller of lock_sub_sockets can wait 240 ms or more.
void ChannelContext::try_send_all(std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  try_send_all_main(bytes, to);
  std::shared_lock lock(sub_mu_);
  for (auto& s : sub_udp_sockets_) {
    if (auto r = udp_send(s, bytes, to); !r)
      lg()->warn("{},add={}", r.error().message, addr_text(to));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

void ChannelContext::send_datagrams(std::uint64_t index, const SocketAddr& to,
                                    std::span<const std::span<const std::uint8_t>> parts) {
  auto send_on = [&](UdpSocket& s) {
    std::size_t done = 0;
    Error last;
    // `done` is the number of parts already accepted, and each round offers only those after it,
    // so no part goes out twice. The pause count is for the whole call and does not restart after
    // progress.
    for (int pauses = 0; done < parts.size();) {
      Result<std::size_t> r = std::size_t{0};
      if (hooks_->sends_datagram_batches()) {
        r = hooks_->send_datagrams(s.native_handle(), to, parts.subspan(done));
      } else if (auto one = udp_send(s, parts[done], to); one) {
        r = std::size_t{1};
      } else {
        r = fail(one.error());
      }
      if (r) {
        // Counts just the parts accepted in this round; those dropped at the end never reach the
        // meter.
        for (std::size_t k = done; k < done + *r; ++k) count_up(parts[k]);
        done += *r;
        if (done == parts.size()) return;
        // A single send that worked moves straight on to the next part. A batch that took only
        // some parts, say 6 of 10, is treated as a full buffer and pauses before offering the
        // other 4.
        if (*r != 0 && !hooks_->sends_datagram_batches()) continue;
        last = Error{ErrorKind::WouldBlock, "socket buffer full"};
      } else {
        last = r.error();
        // Errors other than a full buffer would hit the remaining parts too, so they are given up
        // without pausing.
        if (last.kind != ErrorKind::WouldBlock) break;
      }
      // The socket buffer is full: the same short pauses as a single send gets.
      if (++pauses == 10) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    lg()->warn("{}:{} ({} of {} datagrams dropped)", addr_text(to), last.message,
               parts.size() - done, parts.size());
  };
  // Main sockets are used without a lock; sub sockets need theirs for the whole send. An index
  // beyond both lists sends nothing.
  if (index < main_udp_sockets_.size()) return send_on(main_udp_sockets_[index]);
  std::shared_lock lock(sub_mu_);
  const std::size_t j = index - main_udp_sockets_.size();
  if (j < sub_udp_sockets_.size()) send_on(sub_udp_sockets_[j]);
}

// Simulated loss and delay come first, then the batched path if `frames` is given, then the
// single-packet path. Success does not mean delivery: a packet dropped by the loss setting, or one
// that has no usable route and may not go through the server, also returns success.
Status ChannelContext::send_ipv4_by_id(std::span<const std::uint8_t> packet, std::uint32_t ip,
                                       const SocketAddr& server, bool server_connected,
                                       UdpBatch* batch, FrameBatch* frames) {
  if (packet_loss_rate_ != 0) {
    // One generator per thread, since the engine object is shared and a generator must not be used
    // by two threads at once.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::bernoulli_distribution drop(packet_loss_rate_ / 1000000.0);
    if (drop(rng)) return {};
  }
  // Sleeps on the calling thread, so the delay also holds up whatever that thread would send next.
  if (packet_delay_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(packet_delay_));
  if (frames) {
    // The batched path: the route and the server's key come from the batch and a TCP send joins
    // its frames. The rare rest (a UDP route without a datagram batch, a TCP route whose
    // connection is gone, a server over UDP) takes the single-packet path below.
    if (auto route = frames->route_of(*this, ip)) {
      if (route->protocol == ConnectProtocol::UDP) {
        if (batch) {
          batch->add(*this, route->index, route->addr, packet);
          return {};
        }
      } else {
        // As below: what the route's connection cannot take goes to the server instead.
        std::optional<SocketAddr> fallback;
        if (server_connected && use_channel_type() != UseChannelType::P2p) fallback = server;
        if (frames->add(*this, route->key(), packet, fallback)) return {};
      }
    } else {
      // P2p mode never relays, so without a route the packet ends here.
      if (!server_connected || use_channel_type() == UseChannelType::P2p) return {};
      if (protocol_ != ConnectProtocol::UDP) {
        auto key = frames->server_key(*this);
        if (!key) return fail(Error::not_found("dest=" + addr_text(server)));
        return frames->add(*this, *key, packet);
      }
    }
  }
  Error last;
  // The route is looked up again here even after the batched path found one, since that path only
  // falls through when it could not place the packet.
  auto route = route_table_.get_route_by_id(ip, 0);
  if (!route) {
    last = route.error();
  } else if (batch && route->protocol == ConnectProtocol::UDP) {
    batch->add(*this, route->index, route->addr, packet);
    return {};
  } else {
    // Try k uses route number k - 1 modulo the list size, so with 3 routes the tries go 0, 1, 2, 0
    // and so on, unless the table prefers latency and keeps returning its front route. Only a full
    // queue is retried; other errors leave the loop at once.
    for (std::size_t k = 1; k <= 10; ++k) {
      // Only the first try waits for room; the pauses below are for a queue that stays full.
      auto sent = send_by_key(packet, route->key(), k == 1 ? Wait::ForRoom : Wait::No);
      if (sent) return {};
      last = sent.error();
      if (last.kind != ErrorKind::WouldBlock || k == 10) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      route = route_table_.get_route_by_id(ip, k);
      if (!route) {
        last = route.error();
        break;
      }
    }
  }
  // A missing route or connection is an ordinary reason to use the server, so it is not logged.
  if (last.kind != ErrorKind::NotFound) lg()->warn("{}:{}", Ipv4(ip).to_string(), last.message);
  if (server_connected && use_channel_type() != UseChannelType::P2p)
    return send_to_server(packet, server, Wait::ForRoom);
  return {};
}

void ChannelContext::set_server_route_key(const RouteKey& key) {
  std::lock_guard lock(key_mu_);
  server_route_key_ = key;
}

std::optional<RouteKey> ChannelContext::server_route_key() const {
  std::lock_guard lock(key_mu_);
  return server_route_key_;
}

void ChannelContext::mark_server_connection(const RouteKey& key) {
  std::lock_guard lock(key_mu_);
  server_connections_.insert(key);
}

void ChannelContext::forget_server_connection(const RouteKey& key) {
  std::lock_guard lock(key_mu_);
  server_connections_.erase(key);
}

bool ChannelContext::is_server_connection(const RouteKey& key) const {
  std::lock_guard lock(key_mu_);
  return server_connections_.count(key) != 0;
}

// Gives one port per IPv4 main socket, in socket order; the first socket that cannot report its
// port fails the whole call.
Result<std::vector<std::uint16_t>> ChannelContext::main_local_udp_ports() const {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < main_v4_count_; ++i) {
    boost::system::error_code ec;
    auto ep = main_udp_sockets_[i].local_endpoint(ec);
    if (ec) return fail(io_error(ec));
    out.push_back(ep.port());
  }
  return out;
}

bool ChannelContext::sub_sockets_empty() const {
  std::shared_lock lock(sub_mu_);
  return sub_udp_sockets_.empty();
}

// A new connection under an existing key replaces the old sender, which is why one
// abandon_tcp_connection overload also compares identities.
void ChannelContext::tcp_sender_insert(const RouteKey& key, PacketSender sender) {
  std::unique_lock lock(tcp_mu_);
  tcp_senders_[key] = std::move(sender);
}

// An unknown key returns early and leaves the server marks alone. The sender is moved out so that
// it is destroyed after the map is unlocked.
void ChannelContext::tcp_sender_remove(const RouteKey& key) {
  PacketSender dropped;
  {
    std::unique_lock lock(tcp_mu_);
    auto it = tcp_senders_.find(key);
    if (it == tcp_senders_.end()) return;
    dropped = std::move(it->second);
    tcp_senders_.erase(it);
  }
  std::function<void(const RouteKey&)> told;
  {
    std::lock_guard lock(key_mu_);
    // The erase decides who reports: of two threads removing the same key, only the one that took
    // the mark out calls the handler.
    if (server_connections_.erase(key) != 0) told = server_loss_;
  }
  // Called without key_mu_, so the handler may use methods that lock it, such as server_route_key;
  // std::mutex cannot be locked twice by one thread.
  if (told) told(key);
}

void ChannelContext::set_server_loss_handler(std::function<void(const RouteKey&)> handler) {
  std::lock_guard lock(key_mu_);
  server_loss_ = std::move(handler);
}

// The entry stays in the map; the connection's read side removes it through tcp_sender_remove when
// it ends.
void ChannelContext::abandon_tcp_connection(const RouteKey& key) {
  PacketSender sender;
  {
    std::shared_lock lock(tcp_mu_);
    auto it = tcp_senders_.find(key);
    if (it == tcp_senders_.end()) return;
    sender = it->second;
  }
  lg()->info("abandoning unanswered connection {}", debug_text(key));
  sender.abandon();
}

bool ChannelContext::abandon_tcp_connection(const RouteKey& key,
                                            const std::weak_ptr<const void>& identity) {
  PacketSender sender;
  {
    std::shared_lock lock(tcp_mu_);
    auto it = tcp_senders_.find(key);
    if (it == tcp_senders_.end()) return false;
    const auto current = it->second.identity();
    // Two weak pointers name the same object when neither orders before the other. Unlike
    // comparing locked pointers, this still works once the object has expired, so an old identity
    // cannot match a newer connection.
    if (current.owner_before(identity) || identity.owner_before(current)) return false;
    sender = it->second;
  }
  lg()->info("abandoning unanswered connection {}", debug_text(key));
  sender.abandon();
  return true;
}

// The handler is called for UDP keys too, where there is nothing to close. A key marked as a
// server connection stays marked, so its later removal from the TCP map calls the handler again.
void ChannelContext::give_up_server_connection(const RouteKey& key) {
  lg()->warn("服务端连续两次未应答心跳,{}", debug_text(key));
  if (key.protocol != ConnectProtocol::UDP) {
    std::shared_lock lock(tcp_mu_);
    auto it = tcp_senders_.find(key);
    if (it != tcp_senders_.end()) it->second.abandon();
  }
  std::function<void(const RouteKey&)> told;
  {
    std::lock_guard lock(key_mu_);
    told = server_loss_;
  }
  if (told) told(key);
}

void ChannelContext::tcp_senders_clear() {
  // Declared before the lock and therefore destroyed after it: the senders go away once the map is
  // unlocked.
  std::unordered_map<RouteKey, PacketSender, RouteKeyHash> dropped;
  std::unique_lock lock(tcp_mu_);
  dropped.swap(tcp_senders_);
}

}  // namespace wexo
