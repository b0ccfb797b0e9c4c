// The TCP channel: every TCP connection of the engine as coroutines on two runtimes of one
// thread each, with fixed roles: one thread reads every connection (large reads, every whole
// frame in them handed to the receive entry), the other writes every connection (each queue
// drained into one write) and accepts and opens connections. A connection's two halves are two
// descriptors of one socket, one on each runtime; the writing half waits for room apart from the
// inbound data (StreamWriteHalf), so the writer is not woken by what the reader takes. The
// thread "tcpChannel" only waits for the stop signal and then shuts both runtimes down.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/channel/channel.h"
#include "engine/channel/stream_write.h"
#include "engine/channel/tcp_frame.h"
#include "engine/util/io_error.h"
#include "engine/util/log.h"
#include "engine/util/thread.h"

namespace wexo {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<spdlog::logger> lg() {
  static auto l = log::target("wexo::channel::tcp_channel");
  return l;
}

constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Together with the lazy buffers (no receive buffer or cipher copy before the first bytes
// arrive), the bounds on accepted connections limit what a flood of idle connections can hold.
constexpr int kMaxAccepted = kMaxAcceptedConnections;
std::atomic<std::int64_t> first_frame_limit_ms{kFirstFrameLimit.count()};
// Unsent bytes a connection's socket holds before it stops taking more: what is queued beyond
// that waits in the connection's own bounded queue, and a loaded tunnel keeps a short queue.
constexpr int kNotSentLowat = 128 * 1024;
// A fixed receive buffer instead of the auto-tuned one, which grows to megabytes when the reader
// falls behind and then holds that much of the tunnel's traffic in front of every ping. Still
// several times what a local link needs in flight at gigabits.
constexpr int kReceiveBuffer = 512 * 1024;
// How long data sent to the server may stay unacknowledged before the kernel gives the
// connection up. Without it a connection into a black hole lives for the many minutes of the
// retransmission back-off, and everything queued behind it waits as long.
constexpr int kServerUserTimeoutMs = 10'000;

SocketAddr to_addr(const tcp::endpoint& e) {
  return SocketAddr(e.address(), e.port());
}
tcp::endpoint to_tcp(const SocketAddr& a) {
  return tcp::endpoint(a.address(), a.port());
}

struct Shared {
  // Raw: the runtimes own the coroutines that hold this record, so strong references here would
  // keep them alive for ever. `write_keep` hands strong references to new queue senders.
  asio::io_context* read_io;
  asio::io_context* write_io;
  std::weak_ptr<asio::io_context> write_keep;
  ChannelContextPtr ctx;
  RecvFn handler;
  std::uint16_t listen_port;
  std::atomic<int> accepted{0};
};

void set_low_latency(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
#ifdef TCP_NOTSENT_LOWAT
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kNotSentLowat),
               ignored);
#endif
}

void set_server_timeout(tcp::socket& s) {
#ifdef TCP_USER_TIMEOUT
  boost::system::error_code ignored;
  s.set_option(
      asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(kServerUserTimeoutMs),
      ignored);
#else
  (void)s;
#endif
}

awaitable<Status> write_frame(tcp::socket& s, std::span<const std::uint8_t> packet) {
  auto head = tcp_frame_header(packet.size());
  if (!head) co_return fail(head.error());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(*head),
                                         asio::buffer(packet.data(), packet.size())};
  auto [ec, n] = co_await asio::async_write(s, bufs, kTuple);
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

awaitable<void> tcp_write_loop(std::shared_ptr<StreamWriteHalf> s, SocketAddr remote,
                               std::shared_ptr<FrameQueue> queue) {
  // The writer sleeps on this timer while its queue is empty; a push that finds it asleep posts
  // a cancel. Both run on this single-threaded runtime, so a cancel posted after take() found
  // the queue empty always lands on the wait that follows.
  auto wake = std::make_shared<asio::steady_timer>(s->get_executor());
  std::weak_ptr<asio::steady_timer> weak = wake;
  queue->set_waker([ex = s->get_executor(), weak] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  std::vector<std::uint8_t> batch;
  for (;;) {
    bool oversize = false;
    if (!queue->take(batch, oversize)) {
      if (!queue->is_open()) break;
      wake->expires_at(asio::steady_timer::time_point::max());
      co_await wake->async_wait(kTuple);
      continue;
    }
    if (!batch.empty()) {
      if (auto ec = co_await s->write_all(batch)) {
        lg()->info("发送失败,tcp链接终止:{},{}", addr_text(remote), io_error(ec).message);
        break;
      }
    }
    if (oversize) {
      lg()->info("发送失败,tcp链接终止:{},{}", addr_text(remote), "超过了tcp的最大长度传输");
      break;
    }
  }
  queue->close();
  queue->set_waker({});
  // An abandoned connection ends in both directions, which also ends its read side at once.
  s->shutdown(queue->abandoned());
}

// Whether a connection someone opened to us has shown it speaks our framing in time.
struct FirstFrame {
  explicit FirstFrame(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool seen = false;
  bool expired = false;
};

// Holds the socket weakly: a connection that ends early closes at once, not when this fires.
awaitable<void> first_frame_watch(std::weak_ptr<tcp::socket> weak,
                                  std::shared_ptr<FirstFrame> state) {
  state->timer.expires_after(std::chrono::milliseconds(first_frame_limit_ms.load()));
  auto [ec] = co_await state->timer.async_wait(kTuple);
  auto s = weak.lock();
  if (ec || state->seen || !s) co_return;
  state->expired = true;
  boost::system::error_code ignored;
  s->cancel(ignored);
}

awaitable<void> tcp_read_loop(std::shared_ptr<tcp::socket> s, std::shared_ptr<Shared> sh,
                              RouteKey key, std::string local, bool accepted) {
  std::string err;
  auto first = std::make_shared<FirstFrame>(s->get_executor());
  if (accepted) asio::co_spawn(s->get_executor(), first_frame_watch(s, first), asio::detached);
  // Nothing is allocated for a connection before it sends something.
  auto [ready_ec] = co_await s->async_wait(tcp::socket::wait_read, kTuple);
  if (ready_ec) {
    err = first->expired ? "no frame within the time limit" : io_error(ready_ec).message;
  } else {
    // Each connection owns its copy of the receive side (its ciphers are not shared between
    // threads).
    RecvFn handler = sh->handler;
    // A read of many frames is started (its peers' data handed to the cipher pool) and finished
    // (handled, written to the adapter) only after the next read, so the reader's adapter writes
    // overlap the pool's decryption instead of waiting for it. The next read then goes into the
    // second buffer, and the partial frame at the first one's end moves along. Nothing started
    // is left waiting: before a read that would block, and before the loop ends, it is finished.
    const bool later = static_cast<bool>(handler.frames_later);
    std::array<std::unique_ptr<TcpFrameBuffer>, 2> bufs{std::make_unique<TcpFrameBuffer>()};
    std::size_t side = 0;
    std::function<void()> started;
    auto finish_started = [&] {
      if (!started) return;
      auto finish = std::move(started);
      started = nullptr;
      finish();
      handler.end_batch();
    };
    std::vector<std::uint8_t> work(kTcpFrameMaxRead);
    std::vector<std::span<std::uint8_t>> gathered;
    for (bool broken = false; !broken;) {
      TcpFrameBuffer* frames = bufs[side].get();
      auto space = frames->space();
      boost::system::error_code ec;
      std::size_t n = 0;
      if (started) {
        n = s->read_some(asio::buffer(space.data(), space.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          finish_started();
        }
      }
      if (n == 0 && !ec) {
        std::tie(ec, n) =
            co_await s->async_read_some(asio::buffer(space.data(), space.size()), kTuple);
      }
      if (ec) {
        finish_started();
        err = first->expired && !first->seen ? "no frame within the time limit"
                                             : io_error(ec).message;
        break;
      }
      frames->commit(n);
      for (;;) {
        auto next = frames->next();
        if (std::holds_alternative<TcpFrameBuffer::NeedMore>(next)) break;
        if (auto* fe = std::get_if<FrameError>(&next)) {
          err = (*fe == FrameError::BadMarker ? "tcp数据流错误 " : "tcp数据长度无效 ") +
                addr_text(key.addr);
          broken = true;
          break;
        }
        first->seen = true;
        if (handler.frames) {
          gathered.push_back(std::get<std::span<std::uint8_t>>(next));
        } else {
          handler(std::get<std::span<std::uint8_t>>(next), work, key, *sh->ctx);
        }
      }
      if (later && !broken && gathered.size() >= RecvFn::kLaterMin) {
        auto next_started = handler.frames_later(gathered, work, key, *sh->ctx);
        gathered.clear();
        finish_started();
        started = std::move(next_started);
        // The other buffer's frames are finished with: it takes this one's partial frame.
        auto& other = bufs[side ^ 1];
        if (!other) other = std::make_unique<TcpFrameBuffer>();
        other->take_rest(*frames);
        side ^= 1;
        continue;
      }
      finish_started();
      // Handed over before the next read: the frames live in the read buffer.
      if (!gathered.empty()) {
        handler.frames(gathered, work, key, *sh->ctx);
        gathered.clear();
      }
      handler.end_batch();
    }
    finish_started();
  }
  first->timer.cancel();
  // Anyone can open and drop connections to our listener, as often as they like.
  if (accepted) {
    log::outside_record(lg(), spdlog::level::warn, "引擎TCP连接结束",
                        log::record_source(key.addr.address()), "tcp_read {} {}-{}", err, local,
                        addr_text(key.addr));
  } else {
    lg()->warn("tcp_read {} {}-{}", err, local, addr_text(key.addr));
  }
  sh->ctx->tcp_sender_remove(key);
  if (accepted) sh->accepted.fetch_sub(1);
}

// Starts the two halves of a connection made on the writing runtime: the socket's descriptor
// moves to the reading runtime (its number is the connection's key, unique while the read half,
// and so the map entry, lives), a duplicate stays for writing.
void tcp_connection_start(tcp::socket sock, SocketAddr remote, std::shared_ptr<Shared> sh,
                          bool to_server, bool accepted) {
  auto finish_accepted = [&] {
    if (accepted) sh->accepted.fetch_sub(1);
  };
  set_low_latency(sock);
  if (to_server) set_server_timeout(sock);
  boost::system::error_code ec;
  auto local_ep = sock.local_endpoint(ec);
  std::string local =
      ec ? ("Err(" + ec.message() + ")") : ("Ok(" + addr_text(to_addr(local_ep)) + ")");
  const auto protocol =
      ec ? (remote.address().is_v4() ? tcp::v4() : tcp::v6()) : local_ep.protocol();
  int write_fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    lg()->warn("tcp_read {} {}-{}", std::strerror(errno), local, addr_text(remote));
    finish_accepted();
    return;
  }
  auto w = StreamWriteHalf::open(*sh->write_io, write_fd);
  if (!w) {
    lg()->warn("tcp_read {} {}-{}", w.error().message, local, addr_text(remote));
    finish_accepted();
    return;
  }
  const int read_fd = sock.release(ec);
  auto r = std::make_shared<tcp::socket>(*sh->read_io);
  if (!ec) r->assign(protocol, read_fd, ec);
  if (ec) {
    if (read_fd >= 0) ::close(read_fd);
    lg()->warn("tcp_read {} {}-{}", ec.message(), local, addr_text(remote));
    finish_accepted();
    return;
  }
  r->non_blocking(true, ec);
  RouteKey key{ConnectProtocol::TCP, static_cast<std::uint64_t>(read_fd), remote};
  auto queue = std::make_shared<FrameQueue>();
  sh->ctx->forget_server_connection(key);
  if (to_server) sh->ctx->mark_server_connection(key);
  sh->ctx->tcp_sender_insert(key, PacketSender(sh->write_keep.lock(), queue));
  asio::co_spawn(*sh->write_io, tcp_write_loop(std::move(*w), remote, queue), asio::detached);
  asio::co_spawn(*sh->read_io, tcp_read_loop(r, sh, key, local, accepted), asio::detached);
}

awaitable<void> tcp_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                std::shared_ptr<Shared> sh) {
  asio::steady_timer pause(*sh->write_io);
  auto last_refusal_log = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      if (accept_error_transient(ec)) {
        lg()->warn("tcp_listen {}", ec.message());
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(kTuple);
        continue;
      }
      lg()->warn("tcp_listen {}", ec.message());
      co_return;
    }
    boost::system::error_code e2;
    auto remote = sock.remote_endpoint(e2);
    if (e2) continue;
    if (sh->accepted.load() >= kMaxAccepted) {
      // One line a minute at most: a flood must not fill the log either.
      auto now = std::chrono::steady_clock::now();
      if (now - last_refusal_log > std::chrono::minutes(1)) {
        last_refusal_log = now;
        lg()->warn("tcp_listen {} connections open, refusing {}", kMaxAccepted,
                   addr_text(to_addr(remote)));
      }
      sock.close(e2);
      continue;
    }
    sh->accepted.fetch_add(1);
    tcp_connection_start(std::move(sock), to_addr(remote), sh, false, true);
  }
}

awaitable<void> tcp_connect_task(ConnectRequest req, std::uint16_t port,
                                 std::shared_ptr<Shared> sh) {
  const bool v4 = req.destination.address().is_v4();
  auto sock = create_tcp(*sh->write_io, v4, port, sh->ctx->default_interface());
  if (!sock && port != 0) {
    lg()->warn("{}", sock.error().message);
    sock = create_tcp(*sh->write_io, v4, 0, sh->ctx->default_interface());
  }
  auto dest = addr_text(req.destination);
  auto failed = [&](const std::string& why) {
    lg()->warn("连接失败,链接终止:{},{}", dest, why);
    if (req.on_failure) req.on_failure(why);
  };
  if (!sock) {
    failed(sock.error().message);
    co_return;
  }
  asio::steady_timer timer(*sh->write_io);
  timer.expires_after(kConnectTimeout);
  auto outcome =
      co_await (sock->async_connect(to_tcp(req.destination), kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    failed("connect timed out");
    co_return;
  }
  auto [ec] = std::get<0>(outcome);
  if (ec.value() == EADDRNOTAVAIL && port != 0) {
    // The same local port towards the same destination is still taken by the connection that
    // just ended (closing, or in TIME_WAIT): a new one must not wait for it.
    lg()->warn("{}", ec.message());
    auto again = create_tcp(*sh->write_io, v4, 0, sh->ctx->default_interface());
    if (!again) {
      failed(again.error().message);
      co_return;
    }
    sock = std::move(again);
    timer.expires_after(kConnectTimeout);
    outcome =
        co_await (sock->async_connect(to_tcp(req.destination), kTuple) || timer.async_wait(kTuple));
    if (outcome.index() == 1) {
      failed("connect timed out");
      co_return;
    }
    ec = std::get<0>(std::get<0>(outcome));
  }
  if (ec) {
    failed(ec.message());
    co_return;
  }
  auto w = co_await write_frame(*sock, req.first_packet);
  if (!w) {
    failed(w.error().message);
    co_return;
  }
  tcp_connection_start(std::move(*sock), req.destination, sh, req.to_server, false);
}

awaitable<void> tcp_connect_dispatch(std::shared_ptr<ConnectChannel> requests,
                                     std::shared_ptr<Shared> sh) {
  for (;;) {
    auto [ec, req] = co_await requests->async_receive(kTuple);
    if (ec) co_return;
    std::uint16_t port = req.local_port ? *req.local_port : sh->listen_port;
    asio::co_spawn(*sh->write_io, tcp_connect_task(std::move(req), port, sh), asio::detached);
  }
}

// One-shot stop signal of the thread.
struct StopSignal {
  std::mutex mu;  // guards fired
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
};

}  // namespace

// Errors that say nothing about the listener itself: a full descriptor table or a connection
// that went away before we took it. The accept loop pauses and goes on.
bool accept_error_transient(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::connection_aborted || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::connection_reset || ec == e::interrupted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

namespace detail {

void set_first_frame_limit(std::chrono::milliseconds limit) {
  first_frame_limit_ms.store(limit.count());
}

Result<ConnectRequestSender> start_tcp_channel(std::unique_ptr<TcpListener> listener,
                                               ChannelContextPtr ctx,
                                               std::shared_ptr<StopManager> sm, RecvFn handler) {
  auto signal = std::make_shared<StopSignal>();
  auto worker = sm->add_listener("tcpChannel", [signal] { signal->fire(); });
  if (!worker) return fail(worker.error());
  boost::system::error_code ec;
  auto local = listener->local_endpoint(ec);
  if (ec) return fail(io_error(ec));
  auto read_io = std::make_shared<asio::io_context>(1);
  auto write_io = std::make_shared<asio::io_context>(1);
  auto sh = std::make_shared<Shared>(read_io.get(), write_io.get(), write_io, ctx,
                                     std::move(handler), local.port());
  auto acceptor = std::make_shared<tcp::acceptor>(*write_io);
  acceptor->assign(local.protocol(), listener->release(ec), ec);
  if (ec) return fail(Error::other("tcp runtime build failed").with_cause(io_error(ec)));
  auto requests = std::make_shared<ConnectChannel>(write_io->get_executor(), kConnectQueueCapacity);
  ConnectRequestSender sender(write_io, requests);
  auto w = std::make_shared<Worker>(std::move(*worker));
  auto started =
      spawn_named("tcpChannel", [read_io, write_io, sh, acceptor, requests, signal, w]() mutable {
        asio::co_spawn(*write_io, tcp_accept_loop(acceptor, sh), asio::detached);
        asio::co_spawn(*write_io, tcp_connect_dispatch(requests, sh), asio::detached);
        auto read_guard = asio::make_work_guard(*read_io);
        auto write_guard = asio::make_work_guard(*write_io);
        std::vector<std::thread> workers;
        for (auto* io : {read_io.get(), write_io.get()}) {
          workers.emplace_back([io] {
            set_current_thread_name("tcpChannel");
            io->run();
          });
        }
        {
          std::unique_lock lock(signal->mu);
          signal->cv.wait(lock, [&] { return signal->fired; });
        }
        // No send may reach a queue of these runtimes after they stop.
        sh->ctx->tcp_senders_clear();
        read_io->stop();
        write_io->stop();
        for (auto& t : workers) t.join();
        requests->close();
        boost::system::error_code ignored;
        acceptor->close(ignored);
        worker_stop_all(std::move(*w));
      });
  if (!started) return fail(Error::other("tcp thread build failed").with_cause(started.error()));
  return sender;
}

}  // namespace detail

Result<ChannelHandles> start_channel(std::unique_ptr<TcpListener> listener,
                                     ChannelContextPtr context,
                                     std::shared_ptr<StopManager> stop_manager, RecvFn handler) {
  if (auto m = detail::start_main_udp(context, stop_manager, handler); !m) return fail(m.error());
  auto sub = detail::start_sub_udp(context, stop_manager, handler);
  if (!sub) return fail(sub.error());
  auto tcp = detail::start_tcp_channel(std::move(listener), context, stop_manager, handler);
  if (!tcp) return fail(tcp.error());
  return ChannelHandles{std::move(sub->first), std::move(sub->second), std::move(*tcp),
                        ConnectRequestSender{}};
}

}  // namespace wexo
