#include "src/proxy/local_proxy.h"

#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "platform/sockets.h"
#include "src/core/log.h"
#include "src/proxy/pac.h"
#include "src/proxy/request_head.h"

namespace zul {

using namespace asio::experimental::awaitable_operators;

namespace {

auto logger() {
  return log::target("zul_client_lib::system_proxy");
}

using Clock = std::chrono::steady_clock;

// Reads one head within the time limit; a caller that goes silent for `silence` before the head
// is whole is cut off early, so idle connections cannot sit on descriptors for the whole time.
asio::awaitable<NetResult<HeadReader>> read_header_bytes(tcp::socket& s, std::size_t limit,
                                                         Clock::duration time,
                                                         Clock::duration silence) {
  auto read_all = [&]() -> asio::awaitable<NetResult<HeadReader>> {
    HeadReader reader(limit);
    char piece[kHeadReadChunk];
    while (true) {
      auto [ec, n] = co_await within(s.async_read_some(asio::buffer(piece), kAwait), silence);
      if (ec == asio::error::timed_out) co_return net_fail("本地代理：等待 HTTP 请求头超时");
      if (ec && ec != asio::error::eof) co_return net_fail("本地代理：读取 HTTP 请求头失败", ec);
      auto step = reader.put(std::string_view(piece, ec ? 0 : n));
      if (!step) {
        NetError e{std::move(step.error()), {}};
        // A client that closes before a whole head counts as a failure, not as a closed peer.
        co_return wexo::fail(std::move(e));
      }
      if (*step == HeadReader::Step::Complete) co_return std::move(reader);
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  auto r = co_await (read_all() || timer.async_wait(kAwait));
  if (r.index() == 1) co_return net_fail("本地代理：等待 HTTP 请求头超时");
  co_return std::move(std::get<0>(r));
}

asio::awaitable<NetStatus> write_all(tcp::socket& s, std::string_view bytes, const char* what) {
  if (bytes.empty()) co_return NetStatus{};
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kAwait);
  if (ec) co_return net_fail(what, ec);
  co_return NetStatus{};
}

struct RelayState {
  Clock::time_point last = Clock::now();
  std::uint64_t up = 0, down = 0;
};

// One direction; throws on a real error so the other direction is cancelled with it.
asio::awaitable<void> copy_one_way(tcp::socket& from, tcp::socket& to, RelayState& st,
                                   std::uint64_t& count) {
  std::vector<char> buf(kRelayBuffer);
  while (true) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kAwait);
    if (rec == asio::error::eof) {
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (rec) throw boost::system::system_error(rec);
    st.last = Clock::now();
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwait);
    if (wec) throw boost::system::system_error(wec);
    count += n;
    st.last = Clock::now();
  }
}

asio::awaitable<void> idle_watch(RelayState& st, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto due = st.last + limit;
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
  }
}

enum class RelayEnd { Done, Idle };

asio::awaitable<NetResult<RelayEnd>> relay_streams(tcp::socket& client, tcp::socket& outlet,
                                                   Clock::duration idle) {
  RelayState st;
  try {
    auto r = co_await (
        (copy_one_way(client, outlet, st, st.up) && copy_one_way(outlet, client, st, st.down)) ||
        idle_watch(st, idle));
    if (r.index() == 1) {
      logger()->debug("代理转发在 {} 秒无数据后关闭",
                      std::chrono::duration_cast<std::chrono::seconds>(idle).count());
      co_return RelayEnd::Idle;
    }
    logger()->debug("代理转发完成 client_to_upstream={} upstream_to_client={}", st.up, st.down);
    co_return RelayEnd::Done;
  } catch (const boost::system::system_error& e) {
    NetError err(e.code().message());
    err.io = e.code();
    if (is_peer_closed_error(err)) {
      logger()->debug("代理转发连接已由对端关闭：{}", err.error.chain());
      co_return RelayEnd::Done;
    }
    co_return wexo::fail(std::move(err).context("本地代理：数据转发失败"));
  }
}

asio::awaitable<NetStatus> serve_proxy_client(tcp::socket& client, OutletUpstream upstream,
                                              LocalProxyOptions options) {
  error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  if (ec) co_return net_fail("本地代理：无法设置客户端 TCP_NODELAY", ec);
  auto head = co_await read_header_bytes(client, kProxyHeadLimit, options.head_time,
                                         options.limits.head_silence);
  if (!head) co_return wexo::fail(std::move(head.error()));
  auto request = parse_http_proxy_request(head->head());
  if (!request) co_return wexo::fail(NetError{std::move(request.error()), {}});

  auto outlet = co_await connect_outlet(upstream, request->target, options.exchange_limit);
  if (!outlet) {
    auto reply = http_error_response(502, "Bad Gateway");
    (void)co_await write_all(client, reply, "本地代理：写入 HTTP 错误响应失败");
    client.close(ec);
    co_return wexo::fail(std::move(outlet.error()));
  }
  tcp::socket& out = outlet->socket;
  if (request->is_connect) {
    auto w = co_await write_all(client, kConnectEstablished, "本地代理：无法写入 CONNECT 成功响应");
    if (!w) co_return w;
  } else {
    auto w = co_await write_all(out, request->forwarded_head, "本地代理：无法写入转发请求头");
    if (!w) co_return w;
  }
  if (auto w = co_await write_all(client, outlet->early, "本地代理：无法写入出口已返回的数据");
      !w) {
    co_return w;
  }
  if (auto w = co_await write_all(out, head->rest(), "本地代理：无法写入已缓冲请求体"); !w) {
    co_return w;
  }
  auto relay = co_await relay_streams(client, out, options.idle_limit);
  out.close(ec);
  if (!relay) co_return wexo::fail(std::move(relay.error()));
  co_return NetStatus{};
}

// Held while a connection lives; gives its place back to the listener's count.
using ConnectionSlot = std::shared_ptr<void>;

asio::awaitable<void> local_proxy_connection(tcp::socket client, OutletUpstream upstream,
                                             std::shared_ptr<ActiveProxyStats> stats,
                                             LocalProxyOptions options, ConnectionSlot) {
  auto r = co_await serve_proxy_client(client, std::move(upstream), options);
  error_code ec;
  client.close(ec);
  if (r) {
    stats->last_error.set(std::nullopt);
  } else if (r.error().io && is_peer_closed_error(r.error())) {
    logger()->debug("本地代理连接正常关闭：{}", r.error().error.chain());
  } else {
    logger()->debug("本地代理连接失败：{}", r.error().error.chain());
    stats->last_error.set(std::string(kProxyFailureText));
  }
}

asio::awaitable<void> pac_request_handler(tcp::socket s, std::shared_ptr<const std::string> script,
                                          Clock::duration head_time, Clock::duration silence,
                                          ConnectionSlot) {
  auto head = co_await read_header_bytes(s, kPacHeadLimit, head_time, silence);
  if (head) {
    std::string reply = pac_reply(head->bytes(), *script);
    (void)co_await write_all(s, reply, "PAC 服务：写入响应失败");
  }
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// Who a listener serves. The port is visible to every local user (and named in the PAC script,
// which needs no token), so sockets of other users are refused: they would otherwise reach
// peers through this user's outlet. What cannot be attributed to this user is refused too: a
// socket gone or closing by the time it is accepted, and every socket when the kernel's tables
// cannot be read. A cap keeps the descriptors of the whole client out of reach of any one
// listener. Used on the accept loop's strand only.
class ListenerGate {
 public:
  ListenerGate(const char* name, const ListenerLimits& limits)
      : name_(name), max_(limits.max_connections), owners_(limits.owners) {}

  // For each socket of an accept burst, a slot to hold while the connection lives; none when it
  // is to be closed unserved.
  template <class Socket>
  std::vector<ConnectionSlot> admit(const std::vector<Socket>& burst) {
    std::vector<ConnectionSlot> slots(burst.size());
    std::vector<platform::AcceptedEnds> ends;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      error_code e1, e2;
      auto local = burst[i].local_endpoint(e1);
      auto remote = burst[i].remote_endpoint(e2);
      if (e1 || e2) continue;
      ends.push_back({local, remote});
      which.push_back(i);
    }
    auto owners = platform::loopback_peer_owners(ends, owners_);
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (is_own(owners[k])) slots[which[k]] = take_slot();
    }
    return slots;
  }

 private:
  bool is_own(const platform::SocketOwner& owner) {
    switch (owner.lookup) {
      case platform::OwnerLookup::Unavailable:
        if (!warned_unavailable_) {
          logger()->error("{}：无法读取系统套接字表，无法确认连接来源用户，连接一律拒绝", name_);
          warned_unavailable_ = true;
        }
        return false;
      case platform::OwnerLookup::NotFound:
        return false;
      case platform::OwnerLookup::Found:
        break;
    }
    if (owner.uid == own_uid_) return true;
    if (refused_.insert(owner.uid).second) {
      logger()->warn("{}：拒绝其他用户的连接 uid={}（此用户的后续连接不再记录）", name_, owner.uid);
    }
    return false;
  }

  ConnectionSlot take_slot() {
    if (open_->load() >= max_) {
      if (!warned_full_) {
        logger()->warn("{}：同时连接数已达上限 {}，新连接被关闭", name_, max_);
        warned_full_ = true;
      }
      return nullptr;
    }
    if (open_->fetch_add(1) + 1 < max_ / 2) warned_full_ = false;
    auto open = open_;
    return ConnectionSlot(static_cast<void*>(open.get()), [open](void*) { open->fetch_sub(1); });
  }

  std::string name_;
  std::size_t max_;
  platform::OwnerTables owners_;
  std::uint32_t own_uid_ = platform::own_uid();
  // The connections now served; their slots give back from their own strands.
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::set<std::uint32_t> refused_;  // users already named in the log
  bool warned_full_ = false;
  bool warned_unavailable_ = false;
};

// The loop both listeners share: accept until the signal, pause on transient errors. What waits
// in the backlog is taken with the first connection, so one read of the socket tables serves
// the whole burst when they must be read from /proc.
template <class OnAccept>
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                  std::shared_ptr<ShutdownSignal> shutdown,
                                  std::shared_ptr<ActiveProxyStats> stats, const char* failure,
                                  ListenerGate gate, OnAccept on_accept) {
  asio::io_context& io = static_cast<asio::io_context&>(listener->get_executor().context());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  error_code ignored;
  listener->non_blocking(true, ignored);
  while (!shutdown->fired()) {
    auto [ec, socket] = co_await listener->async_accept(asio::make_strand(io), kAwait);
    if (shutdown->fired() || ec == asio::error::operation_aborted) break;
    if (ec && is_transient_accept_error(ec)) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (ec) {
      stats->last_error.set(std::string(failure) + io_error_hint(ec));
      break;
    }
    std::vector<tcp::socket> burst;
    burst.emplace_back(std::move(socket));
    while (burst.size() < kAcceptBurst) {
      tcp::socket next(asio::make_strand(io));
      listener->accept(next, ec);
      if (ec) break;  // nothing more waiting; an error shows again at the next accept
      burst.push_back(std::move(next));
    }
    auto slots = gate.admit(burst);
    for (std::size_t i = 0; i < burst.size(); ++i) {
      if (!slots[i]) {
        burst[i].close(ignored);
        continue;
      }
      on_accept(std::move(burst[i]), std::move(slots[i]));
    }
  }
  listener->close(ignored);
}

TaskHandle spawn_loop(asio::io_context& io, std::shared_ptr<tcp::acceptor> listener,
                      std::shared_ptr<ShutdownSignal> shutdown, asio::awaitable<void> loop) {
  auto done = std::make_shared<std::promise<void>>();
  TaskHandle handle;
  handle.done = done->get_future().share();
  auto ex = listener->get_executor();
  std::weak_ptr<tcp::acceptor> weak = listener;
  handle.abort = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto l = weak.lock()) {
        error_code ignored;
        l->close(ignored);
      }
    });
  };
  shutdown->subscribe(handle.abort);
  asio::co_spawn(ex, std::move(loop), [done](std::exception_ptr) { done->set_value(); });
  (void)io;
  return handle;
}

}  // namespace

std::string http_error_response(unsigned status, std::string_view reason) {
  std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TaskHandle spawn_local_proxy(asio::io_context& io, tcp::acceptor listener,
                             std::shared_ptr<ShutdownSignal> shutdown, OutletUpstream upstream,
                             std::shared_ptr<ActiveProxyStats> stats, LocalProxyOptions options) {
  auto strand = asio::make_strand(io);
  auto l = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  auto protocol = listener.local_endpoint().protocol();
  l->assign(protocol, listener.release(), ec);
  auto on_accept = [upstream, stats, options](tcp::socket s, ConnectionSlot slot) {
    stats->matched_connections.fetch_add(1);
    auto ex = s.get_executor();
    asio::co_spawn(ex,
                   local_proxy_connection(std::move(s), upstream, stats, options, std::move(slot)),
                   asio::detached);
  };
  ListenerGate gate("本地代理", options.limits);
  return spawn_loop(
      io, l, shutdown,
      accept_loop(l, shutdown, stats, "本地代理：监听失败：", std::move(gate), on_accept));
}

TaskHandle spawn_pac_service(asio::io_context& io, tcp::acceptor listener,
                             std::shared_ptr<const std::string> script,
                             std::shared_ptr<ActiveProxyStats> stats,
                             std::shared_ptr<ShutdownSignal> shutdown,
                             std::chrono::steady_clock::duration head_time, ListenerLimits limits) {
  auto strand = asio::make_strand(io);
  auto l = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  auto protocol = listener.local_endpoint().protocol();
  l->assign(protocol, listener.release(), ec);
  auto on_accept = [script, head_time, limits](tcp::socket s, ConnectionSlot slot) {
    auto ex = s.get_executor();
    asio::co_spawn(
        ex,
        pac_request_handler(std::move(s), script, head_time, limits.head_silence, std::move(slot)),
        asio::detached);
  };
  ListenerGate gate("PAC 服务", limits);
  return spawn_loop(
      io, l, shutdown,
      accept_loop(l, shutdown, stats, "PAC 服务：监听失败：", std::move(gate), on_accept));
}

bool await_proxy_tasks(const TaskHandle& pac, const TaskHandle& proxy,
                       std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  bool ok = true;
  for (const TaskHandle* t : {&pac, &proxy}) {
    if (!t->done.valid()) continue;
    if (t->done.wait_until(until) != std::future_status::ready) ok = false;
  }
  if (!ok) {
    if (pac.abort) pac.abort();
    if (proxy.abort) proxy.abort();
  }
  return ok;
}

Result<tcp::acceptor> bind_loopback_listener(asio::io_context& io, const std::string& bind_error) {
  tcp::acceptor a(io);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(ec.message()).context(bind_error));
  return a;
}

}  // namespace zul
