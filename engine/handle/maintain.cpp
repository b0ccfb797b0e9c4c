/*
 * Keeps the server connection and the peer routes alive with tasks on the scheduler, each of which
 * arms its own next run. The connect chain sends handshakes or opens connections until the device
 * is Connected, heartbeats ping the server and the peers, and the idle check removes silent
 * routes. They work together through the device status and the route table: a lost or silent
 * server sets the status to Connecting, which makes the next connect attempt act. Loss reports and
 * connect failures come from channel threads, so they touch the connect state through atomics and
 * only schedule an attempt, which then runs on the scheduler.
 */
#include "engine/handle/maintain.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "engine/core/dns.h"
#include "engine/handle/nat_upkeep.h"
#include "engine/handle/recv_data.h"
#include "engine/protocol/control_packet.h"
#include "engine/protocol/packet.h"
#include "engine/util/log.h"

namespace wexo {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> lg_idle() {
  static auto l = log::target("wexo::handle::maintain::idle");
  return l;
}
std::shared_ptr<spdlog::logger> lg_hb() {
  static auto l = log::target("wexo::handle::maintain::heartbeat");
  return l;
}

constexpr std::uint32_t kServerPlaceholder = kPlaceholderServer;

// The server can stand in the route table under its gateway address or under the placeholder, so
// both must be checked wherever peers are told from the server.
bool is_server_entry(std::uint32_t ip, const CurrentDeviceInfo& d) {
  return ip == d.virtual_gateway.to_uint() || ip == kServerPlaceholder;
}

// A Ping (16 bytes before encryption) in a buffer with room for any cipher tail.
Result<std::vector<std::uint8_t>> ping_packet(const Cipher& cipher, bool to_server,
                                              std::uint32_t src, std::uint32_t dst,
                                              std::uint16_t epoch) {
  std::vector<std::uint8_t> buf(kPingBufLen, 0);
  auto p = *EnginePacket::make(buf);
  HeaderStart h = header_start::kPing;
  // Has to be set before write_header copies the header into the buffer.
  if (to_server) h.b0 = 0x42;
  p.write_header(h, src, dst);
  write_ping_body(std::span(buf).subspan(kHeaderLen, 4), now_time16(), epoch);
  (void)p.set_data_len(16);
  if (auto s = encrypt_ipv4(cipher, p); !s) return fail(s.error());
  // Encryption extends the data length past the 16 plain bytes; the unused rest of the buffer is
  // cut off.
  buf.resize(p.data_len());
  return buf;
}

std::string names_text(const std::vector<std::string>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", \"" : "\"") + l[i] + "\"";
  return out + "]";
}

std::string addrs_text(const std::vector<SocketAddr>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + addr_text(l[i]);
  return out + "]";
}

// Each heartbeat's ping to the server is counted until something is heard from it; a
// registered connection that leaves two unanswered is given up.
void watch_server_replies(ChannelContext& ctx, const CurrentDeviceInfo& d, ServerReplyWatch& watch,
                          bool pinged) {
  // The count holds only for one registered connection with a ping really sent. In other cases it
  // is cleared, so that old misses are not charged to a later connection.
  const auto key = ctx.server_route_key();
  if (!pinged || d.status != ConnectStatus::Connected || !key) {
    watch.reset();
    return;
  }
  auto& table = ctx.route_table();
  if (watch.ping_sent(*key, table.clock_ns(), table.last_read(d.virtual_gateway.to_uint(), *key)))
    ctx.give_up_server_connection(*key);
}

}  // namespace

// Pings to the server carry the epoch of our device list, while those to peers carry 0.
Result<std::vector<std::uint8_t>> server_ping_packet(PeerDeviceList& list,
                                                     const Cipher& server_cipher, std::uint32_t src,
                                                     std::uint32_t dst) {
  return ping_packet(server_cipher, true, src, dst, list.get_epoch());
}

// Falls back to the loaded device info when resolving or choosing fails, when the address is
// unchanged, or when another thread changed the cell in between, so the caller has an address to
// try in each case.
CurrentDeviceInfo reresolve_server_address(CurrentDeviceCell& cell, const BaseConfigInfo& config,
                                           LocalInterface interface) {
  auto snapshot = cell.load();
  auto resolved = dns_resolve_server(config.server_addr, config.name_servers, interface);
  if (!resolved) {
    lg_idle()->error("域名解析失败:{},domain={}", resolved.error().full(), config.server_addr);
    return snapshot;
  }
  lg_idle()->info("domain {} dns {} addr {}", config.server_addr, names_text(config.name_servers),
                  addrs_text(*resolved));
  auto chosen = dns_select_address(std::move(*resolved));
  if (!chosen) {
    lg_idle()->error("域名地址选择失败:{},domain={}", chosen.error().full(), config.server_addr);
    return snapshot;
  }
  if (*chosen == snapshot.connect_server) return snapshot;
  auto expected = snapshot;
  auto next = snapshot;
  next.connect_server = *chosen;
  // Swaps only if the cell still equals the snapshot; a plain store could overwrite a status or
  // address set meanwhile by another thread.
  bool swapped = cell.compare_exchange(expected, next);
  lg_idle()->info("服务端地址变化,旧地址:{}，新地址:{},替换结果:{}",
                  addr_text(snapshot.connect_server), addr_text(*chosen), swapped);
  return swapped ? next : snapshot;
}

namespace {

// Must stay on the same clock as the Handshaker, since connect_attempt compares these times with
// its request and answer times.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// After a lost server connection, connection attempts that fail are repeated early (on the
// backoff schedule) for this long (as long as the page waits for a lost connection before it gives
// up); later ones wait for the 5-s chain.
constexpr auto kFastRetryWindow = 30s;
// A requested connection that has neither failed nor been answered by then is taken as gone:
// the connect task gives up after 3 s.
constexpr auto kConnectPending = 4s;
// A handshake sent on an open connection gets this long before its silence counts.
constexpr auto kHandshakeAnswerWait = 3s;

// Called from the scheduler and from channel threads; a generator per thread needs no lock.
double unit_random() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// A handshake that went into an open connection: which connection (not only its key, which a
// later connection can take over with the same descriptor number), and when.
struct SentHandshake {
  RouteKey key;
  // Empty if no TCP sender was found for the key. Being weak, it does not keep a closed connection
  // alive.
  std::weak_ptr<const void> connection;
  std::int64_t at = 0;
};

// What the connect attempts share with the threads of the channel (loss reports and connect
// failures arrive there). The fields without atomics belong to the scheduler thread.
struct ConnectRun {
  explicit ConnectRun(ConnectTaskState s) : st(std::move(s)) {}
  ConnectTaskState st;
  ReconnectBackoff backoff;
  // 0 while no TCP connect is pending; set before the request and cleared by its failure callback.
  std::atomic<std::int64_t> connect_requested_at{0};
  // Start of the latest attempt that got past the early returns; next_delay measures the gap from
  // it.
  std::atomic<std::int64_t> attempted_at{0};
  // One early attempt waits at most, whoever asked for it.
  std::atomic<bool> early_pending{false};
  // Set only when a handshake really went out, and dropped once it is judged or the device is
  // Connected.
  std::optional<SentHandshake> handshake;
};

void connect_attempt(Scheduler& scheduler, const std::shared_ptr<ConnectRun>& run);

// Requests coalesce: while one early attempt waits, further calls return at once, even if they ask
// for a shorter delay. If the scheduler refuses the timer, the flag is taken back, or no early
// attempt could be queued again.
void schedule_attempt(Scheduler& scheduler, const std::weak_ptr<ConnectRun>& weak,
                      std::chrono::nanoseconds delay) {
  auto run = weak.lock();
  if (!run || run->early_pending.exchange(true)) return;
  if (!scheduler.timeout(delay, [weak](Scheduler& s) {
        auto r = weak.lock();
        if (!r) return;
        // Cleared before the attempt runs, so that a failure of this attempt can queue the next
        // one.
        r->early_pending.store(false);
        connect_attempt(s, r);
      }))
    run->early_pending.store(false);
}

// A connection to the server ended (channel thread). The live one makes the engine connecting
// now, not after the route's idle time, and takes its routes with it.
void server_connection_lost(Scheduler scheduler, const std::weak_ptr<ConnectRun>& weak,
                            const RouteKey& key) {
  // Once the connect chain has ended, its run is gone and late reports do nothing.
  auto run = weak.lock();
  if (!run) return;
  auto& st = run->st;
  // A connection that is no longer the current one leaves status and routes alone, but still goes
  // into the backoff below.
  if (st.context->server_route_key() == key) {
    for (const auto& [ip, routes] : st.context->route_table().all_routes()) {
      for (const auto& r : routes) {
        if (r.key() == key) st.context->remove_route(ip, key);
      }
    }
    if (st.current_device->load().status == ConnectStatus::Connected) {
      lg_idle()->info("服务端连接断开,{}", debug_text(key));
      // Without this change connect_attempt would see Connected and return without trying.
      current_device_set_status(*st.current_device, ConnectStatus::Connecting);
      st.callback->error(ErrorInfo{ErrorType::Disconnect, std::nullopt, std::nullopt});
    }
  }
  // Soon, but on the outage's schedule: a server that takes connections and drops them must not
  // make a loop of it, and the members it dropped together must not return together.
  const auto now = steady_ns();
  run->backoff.lost(now);
  schedule_attempt(scheduler, weak,
                   run->backoff.next_delay(now, run->attempted_at.load(), unit_random()));
}

// One try, shared by the 5 s chain and the early attempts. It first sends a handshake over what is
// there; if that fails, or the old connection was just given up, it passes a request packet to the
// WS or TCP connector. For UDP a failed send is only logged, and the next run tries again.
void connect_attempt(Scheduler& scheduler, const std::shared_ptr<ConnectRun>& run) {
  auto& st = run->st;
  auto device = st.current_device->load();
  if (device.status == ConnectStatus::Connected) {
    run->handshake.reset();
    // Ends the outage, so that the next loss starts the backoff from its beginning.
    run->backoff.connected();
    return;
  }
  const auto proto = st.context->protocol();
  const auto now = steady_ns();
  // A handshake that went into an open connection and got no answer: that connection is given
  // up and a new one opened, instead of queueing more behind whatever it is stuck on.
  bool fresh_connection = false;
  // A handshake sent at 10 s with no answer noted since is judged from 13 s on. An answer from
  // before 10 s does not count, as it belongs to an earlier request.
  if (proto == ConnectProtocol::TCP && run->handshake &&
      now - run->handshake->at >= std::chrono::nanoseconds(kHandshakeAnswerWait).count() &&
      st.handshaker.last_answer_ns() < run->handshake->at) {
    // Only that very connection: a newer one under the same key has had no handshake yet.
    fresh_connection =
        st.context->abandon_tcp_connection(run->handshake->key, run->handshake->connection);
    run->handshake.reset();
  }
  // With a connect requested at 20 s, attempts before 24 s stop here, before the attempt is
  // counted or reported to the owner.
  const auto requested = run->connect_requested_at.load();
  if (requested != 0 && now - requested < std::chrono::nanoseconds(kConnectPending).count())
    return;  // a connection is being opened; its result decides what comes next
  // Only UDP and TCP use the resolved address for connecting; the WS connector below is given the
  // configured server_addr.
  if (proto == ConnectProtocol::UDP || proto == ConnectProtocol::TCP)
    device = reresolve_server_address(*st.current_device, st.config_info,
                                      st.context->default_interface());
  run->attempted_at.store(now);
  st.count += 1;
  st.callback->connect(ConnectInfo{st.count, device.connect_server});
  lg_idle()->info("发送握手请求,{}", debug_text(st.config_info));
  // Starts as a failure so that a connection just given up skips the send and goes straight to
  // opening a new one.
  Status sent = fail(Error::other("connection given up"));
  if (!fresh_connection) {
    // send() also succeeds when its rate limit swallows the request. Only a changed request time
    // proves a new handshake, and only such a one may start the wait for an answer.
    const auto before = st.handshaker.last_request_ns();
    sent = st.handshaker.send(*st.context, st.config_info.server_secret, device.connect_server);
    if (sent && st.handshaker.last_request_ns() != before) {
      run->handshake.reset();
      if (auto key = st.context->server_route_key()) {
        auto sender = st.context->tcp_sender(*key);
        run->handshake =
            SentHandshake{*key, sender ? sender->identity() : std::weak_ptr<const void>(),
                          st.handshaker.last_request_ns()};
      }
    }
  }
  if (!sent) {
    lg_idle()->warn("{}", sent.error().message);
    // Built directly, so the rate limit in send() does not apply to the packet that goes with a
    // new connection.
    auto packet = st.handshaker.request_packet(st.config_info.server_secret);
    if (!packet) {
      st.callback->error(ErrorInfo{
          ErrorType::Disconnect,
          fmt::format("connect:{},error:{}", addr_text(st.current_device->load().connect_server),
                      packet.error().message),
          std::nullopt});
    } else if (proto == ConnectProtocol::WS || proto == ConnectProtocol::WSS) {
      st.ws_connect.connect_ws(std::move(*packet), st.config_info.server_addr);
    } else if (proto == ConnectProtocol::TCP) {
      // A refused or unreachable server is reported at once, so the owner need not wait for
      // a registration that cannot come; soon after a loss it is tried again shortly.
      std::weak_ptr<EngineCallback> weak = st.callback;
      // Weak, so that a pending connect does not keep the run alive after the chain has stopped.
      std::weak_ptr<ConnectRun> weak_run = run;
      auto server = device.connect_server;
      // Must come before the request: the failure callback writes 0 from another thread, and a
      // later store here would mark a finished connect as pending.
      run->connect_requested_at.store(now);
      st.connect_request_sender.connect_tcp_server(
          std::move(*packet), server,
          [weak, weak_run, server, scheduler](const std::string& why) mutable {
            if (auto cb = weak.lock()) {
              cb->error(ErrorInfo{ErrorType::Disconnect,
                                  fmt::format("connect:{},error:{}", addr_text(server), why),
                                  std::nullopt});
            }
            auto r = weak_run.lock();
            if (!r) return;
            // Cleared before the retry is scheduled, otherwise that attempt would take this
            // connect for one still open and return.
            r->connect_requested_at.store(0);
            const auto since = r->backoff.outage_since();
            const auto at = steady_ns();
            // For an outage that began at 100 s, a failure at 120 s queues an early attempt and
            // one at 131 s leaves it to the chain. With no loss recorded, as on the first connect,
            // the chain alone retries.
            if (since != 0 && at - since < std::chrono::nanoseconds(kFastRetryWindow).count())
              schedule_attempt(scheduler, weak_run,
                               r->backoff.next_delay(at, r->attempted_at.load(), unit_random()));
          });
    }
  }
}

// The first attempt runs at once in the caller; the next comes 5 s after it returns. The timer's
// closure holds the only lasting strong reference to the run, so when the scheduler refuses the
// timer the run is freed and the weak holders go quiet.
void connect_chain(Scheduler& scheduler, std::shared_ptr<ConnectRun> run) {
  connect_attempt(scheduler, run);
  if (!scheduler.timeout_periodic(
          5s, [run = std::move(run)](Scheduler& s) mutable { connect_chain(s, std::move(run)); }))
    lg_idle()->info("定时任务停止");
}

}  // namespace

void ReconnectBackoff::lost(std::int64_t now) {
  std::int64_t none = 0;
  // Only the first loss sets the start, so repeated drops lengthen the gaps instead of restarting
  // them. The minimum of 1 keeps a real start apart from 0, which means no outage.
  since_.compare_exchange_strong(none, std::max<std::int64_t>(now, 1));
}

// The base is kFastGap early on, then half the outage so far, held between kFastGap and kMaxGap.
// `u` takes off up to half of it to spread clients: a base of 4 s becomes 4 s for u = 0, 3 s for
// 0.5 and 2 s for 1.
std::chrono::nanoseconds ReconnectBackoff::gap(std::chrono::nanoseconds elapsed, double u) {
  std::chrono::nanoseconds base = kFastGap;
  if (elapsed >= kFastPhase)
    base = std::clamp<std::chrono::nanoseconds>(elapsed / 2, kFastGap, kMaxGap);
  const double part = 1.0 - 0.5 * std::clamp(u, 0.0, 1.0);
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(base.count()) * part));
}

std::chrono::nanoseconds ReconnectBackoff::next_delay(std::int64_t now, std::int64_t last_attempt,
                                                      double u) const {
  const auto since = since_.load();
  if (since == 0) return kMaxGap;
  // No attempt since the loss yet: the first one falls at a random point within kFirstSpread, so
  // that clients dropped together do not return together.
  if (last_attempt < since) {
    const double part = std::clamp(u, 0.0, 1.0);
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(kFirstSpread.count()) * part));
  }
  const auto g = gap(std::chrono::nanoseconds(now - since), u);
  // Only the rest of the gap is waited: with a gap of 3 s and the last attempt 1 s ago the result
  // is 2 s, and an overdue attempt gives 0. The upper bound matters if another thread stored an
  // attempt later than `now`.
  return std::clamp(std::chrono::nanoseconds(last_attempt - now) + g, std::chrono::nanoseconds(0),
                    g);
}

// Call once for each ping sent; true means the connection should be given up. The check comes
// before the new ping is added, so with a limit of two and pings at 0 s and 3 s unanswered, the
// call at 6 s returns true. Something heard at 4 s would have cleared both.
bool ServerReplyWatch::ping_sent(const RouteKey& key, std::int64_t now,
                                 std::optional<std::int64_t> heard) {
  // Another key means another connection, which must not inherit the misses of the old one.
  if (key_ != key) {
    key_ = key;
    pending_.clear();
  }
  // Anything heard after a ping went out answers it and every ping before it.
  if (heard) std::erase_if(pending_, [&](std::int64_t sent) { return sent <= *heard; });
  if (pending_.size() >= kMissedForLoss) {
    // Cleared so that the same misses are not reported again on the next ping.
    pending_.clear();
    return true;
  }
  pending_.push_back(now);
  return false;
}

void ServerReplyWatch::reset() {
  key_.reset();
  pending_.clear();
}

// The loss handler is installed before the chain makes its first attempt, so that a connection
// opened by that attempt cannot end unnoticed.
void server_connect_task(Scheduler& scheduler, ConnectTaskState st) {
  auto run = std::make_shared<ConnectRun>(std::move(st));
  // Weak: the context outlives the chain, which alone keeps the run.
  std::weak_ptr<ConnectRun> weak = run;
  run->st.context->set_server_loss_handler(
      [scheduler, weak](const RouteKey& key) { server_connection_lost(scheduler, weak, key); });
  connect_chain(scheduler, std::move(run));
}

void route_idle_task(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                     std::shared_ptr<EngineCallback> callback) {
  // Read anew on each run, since the gateway can change while the task goes on.
  const auto gateway = device->load().virtual_gateway.to_uint();
  // Asks for a route idle for 10 s and handles one per run. After a removal the next run follows
  // in 100 ms, so several expired routes go quickly one after another; otherwise the table's own
  // wait is used, or 3 s if it gives none.
  auto state = context->route_table().next_idle_route(10s);
  std::chrono::nanoseconds next = 3s;
  if (auto* to = std::get_if<IdleTimeout>(&state)) {
    lg_idle()->info("route Timeout {},{}", Ipv4(to->ip).to_string(), debug_text(to->route));
    context->remove_route(to->ip, to->route.key());
    if (to->ip == gateway || to->ip == kServerPlaceholder) {
      // Losing the server's route this way also restarts connecting: connect_attempt does nothing
      // while the status is Connected.
      current_device_set_status(*device, ConnectStatus::Connecting);
      callback->error(ErrorInfo{ErrorType::Disconnect, std::nullopt, std::nullopt});
    }
    next = 100ms;
  } else if (auto* w = std::get_if<IdleWait>(&state)) {
    next = w->wait;
  }
  if (!scheduler.timeout_periodic(next, [context, device, callback](Scheduler& s) mutable {
        route_idle_task(s, std::move(context), std::move(device), std::move(callback));
      }))
    lg_idle()->info("定时任务停止");
}

// Every 3 s, pings the server, then the known routes, then through the server those listed peers
// that have no route. Pings for the server use the server cipher and those for peers the client
// cipher, even when the server carries them.
void heartbeat_task(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                    PeerDeviceListPtr device_list, Cipher client_cipher, Cipher server_cipher,
                    std::shared_ptr<ServerReplyWatch> watch) {
  // The first call passes no watch; the one made here travels on with the timer, so the count of
  // unanswered pings lasts from run to run.
  if (!watch) watch = std::make_shared<ServerReplyWatch>();
  const auto d = device->load();
  const std::uint32_t self = d.virtual_ip.to_uint();
  const std::uint32_t gateway = d.virtual_gateway.to_uint();
  bool server_ping_ok = false;
  auto server_ping = server_ping_packet(*device_list, server_cipher, self, gateway);
  if (!server_ping) {
    lg_hb()->error("heartbeat_packet err={}", server_ping.error().full());
  } else if (auto s = context->send_to_server(*server_ping, d.connect_server); !s) {
    lg_hb()->warn("heartbeat err={}", s.error().message);
  } else {
    server_ping_ok = true;
  }
  // Comes after the send because only a ping that really went out may count as unanswered.
  watch_server_replies(*context, d, *watch, server_ping_ok);
  // With one main channel a destination is pinged on its first route only, or on its first two
  // when latency is preferred. Failed sends use up the limit too.
  const std::size_t limit = context->main_v4_count() + (context->first_latency() ? 1 : 0);
  for (const auto& [ip, routes] : context->route_table().all_routes()) {
    Result<std::vector<std::uint8_t>> packet = fail(Error::other(""));
    if (is_server_entry(ip, d)) {
      // The server has had its ping already; its routes are tried one by one only if that send
      // failed.
      if (server_ping_ok) continue;
      packet = server_ping_packet(*device_list, server_cipher, self, gateway);
    } else {
      packet = ping_packet(client_cipher, false, self, ip, 0);
    }
    if (!packet) {
      lg_hb()->error("heartbeat_packet err={}", packet.error().full());
      continue;
    }
    std::size_t sent = 0;
    for (const auto& r : routes) {
      if (sent++ >= limit) break;
      if (auto s = context->send_by_key(*packet, r.key()); !s)
        lg_hb()->warn("heartbeat err={}", s.error().message);
    }
  }
  if (d.status == ConnectStatus::Connected) {
    for (const auto& peer : device_list->snapshot()) {
      const auto ip = peer.virtual_ip.to_uint();
      if (peer.status != 0 || peer.wireguard || is_server_entry(ip, d)) continue;
      // Peers with a route were covered by the loop above; the others would hear nothing from us
      // without the ping through the server.
      if (context->route_table().first_route(ip)) continue;
      auto packet = ping_packet(client_cipher, false, self, ip, 0);
      if (!packet) {
        lg_hb()->error("heartbeat_packet err={}", packet.error().full());
        continue;
      }
      if (auto s = context->send_to_server(*packet, d.connect_server); !s)
        lg_hb()->error("heartbeat_packet send_default err={}", s.error().message);
    }
  }
  if (!scheduler.timeout_periodic(3s, [context, device, device_list, client_cipher, server_cipher,
                                       watch](Scheduler& s) mutable {
        heartbeat_task(s, std::move(context), std::move(device), std::move(device_list),
                       std::move(client_cipher), std::move(server_cipher), std::move(watch));
      }))
    lg_hb()->info("定时任务停止");
}

namespace {

// Sends pings meant for a peer over direct routes drawn at random, which may belong to other
// peers, so that a path through one of them can be found. Peers with a direct route of their own
// are left out unless latency is preferred, where a better path may still be worth having.
void heartbeat_peer_task(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                         PeerDeviceListPtr device_list, Cipher client_cipher) {
  const auto d = device->load();
  if (d.status == ConnectStatus::Connected) {
    const std::uint32_t self = d.virtual_ip.to_uint();
    auto peers = device_list->snapshot();
    auto direct = context->route_table().direct_peer_routes();
    thread_local std::mt19937 rng{std::random_device{}()};
    for (const auto& peer : peers) {
      const auto ip = peer.virtual_ip.to_uint();
      if (peer.wireguard || peer.status != 0 || ip == self) continue;
      if (context->route_table().first_direct_route(ip) && !context->first_latency()) continue;
      auto packet = ping_packet(client_cipher, false, self, ip, 0);
      if (!packet) {
        lg_hb()->error("{}", packet.error().full());
        // Ends this round for the remaining peers, but the timer below is still armed and the next
        // round tries again.
        break;
      }
      // Shuffled anew for each peer, so that the pings do not always burden the same routes.
      std::shuffle(direct.begin(), direct.end(), rng);
      for (std::size_t i = 0; i < direct.size(); ++i) {
        if (is_server_entry(direct[i].first, d)) continue;
        if (auto s = context->send_by_key(*packet, direct[i].second.key()); !s)
          lg_hb()->error("{}", s.error().message);
        // At most three sends for each peer. Skipped server entries use up places: the order
        // server, A, B, C sends to A and B and stops.
        if (i >= 2) break;
      }
    }
  }
  if (!scheduler.timeout_periodic(
          30s, [context, device, device_list, client_cipher](Scheduler& s) mutable {
            heartbeat_peer_task(s, std::move(context), std::move(device), std::move(device_list),
                                std::move(client_cipher));
          }))
    lg_hb()->info("定时任务停止");
}

}  // namespace

// Only arms the timer, so the first round comes after 30 s, while heartbeat_task does its first
// round at once.
void start_heartbeat(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                     PeerDeviceListPtr device_list, Cipher client_cipher) {
  if (!scheduler.timeout_periodic(
          30s, [context, device, device_list, client_cipher](Scheduler& s) mutable {
            heartbeat_peer_task(s, std::move(context), std::move(device), std::move(device_list),
                                std::move(client_cipher));
          }))
    lg_hb()->info("定时任务停止");
}

// The first heartbeat and the first idle check run directly in this call, before it returns. The
// connect chain is not started here; it has its own entry, server_connect_task.
void start_maintain_tasks(Scheduler& scheduler, MaintainState st) {
  heartbeat_task(scheduler, st.context, st.current_device, st.device_list, st.client_cipher,
                 st.server_cipher);
  route_idle_task(scheduler, st.context, st.current_device, st.callback);
  // Pings by way of other peers are left out when only P2p channels are wanted.
  if (st.context->use_channel_type() != UseChannelType::P2p)
    start_heartbeat(scheduler, st.context, st.current_device, st.device_list, st.client_cipher);
  // Without NAT state the status reports at the end are not started either, not just the address
  // requests and punching.
  if (!st.nat) return;
  // Address requests and punching serve direct paths, which a Relay-only setup does not use.
  if (st.context->use_channel_type() != UseChannelType::Relay) {
    start_addr_request(scheduler, *st.nat, st.context, st.current_device);
    start_punch(scheduler, *st.nat, st.context, st.device_list, st.current_device, st.client_cipher,
                st.stop_manager);
  }
  start_up_status(scheduler, st.context, st.current_device);
}

}  // namespace wexo
