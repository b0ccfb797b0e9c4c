// The TCP channel: every TCP connection of the engine as coroutines on a runtime of two worker
// threads; the thread "tcpChannel" only waits for the stop signal and then shuts the runtime
// down.
#include <condition_variable>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/channel/channel.h"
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

SocketAddr to_addr(const tcp::endpoint& e) {
  return SocketAddr(e.address(), e.port());
}
tcp::endpoint to_tcp(const SocketAddr& a) {
  return tcp::endpoint(a.address(), a.port());
}

struct Shared {
  // Raw: the runtime owns the coroutines that hold this record, so a strong reference here would
  // keep it alive for ever. `io_keep` hands strong references to new queue senders.
  asio::io_context* io;
  std::weak_ptr<asio::io_context> io_keep;
  ChannelContextPtr ctx;
  RecvFn handler;
  std::uint16_t listen_port;
};

awaitable<Status> write_frame(tcp::socket& s, std::span<const std::uint8_t> packet) {
  auto head = tcp_frame_header(packet.size());
  if (!head) co_return fail(head.error());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(*head),
                                         asio::buffer(packet.data(), packet.size())};
  auto [ec, n] = co_await asio::async_write(s, bufs, kTuple);
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

awaitable<void> tcp_write_loop(std::shared_ptr<tcp::socket> s, SocketAddr remote,
                               std::shared_ptr<PacketChannel> chan) {
  for (;;) {
    auto [ec, packet] = co_await chan->async_receive(kTuple);
    if (ec) break;
    auto w = co_await write_frame(*s, packet);
    if (!w) {
      lg()->info("发送失败,tcp链接终止:{},{}", addr_text(remote), w.error().message);
      break;
    }
  }
  boost::system::error_code ignored;
  s->shutdown(tcp::socket::shutdown_send, ignored);
  chan->close();
}

awaitable<void> tcp_read_loop(std::shared_ptr<tcp::socket> s, std::shared_ptr<Shared> sh,
                              RouteKey key, std::string local) {
  // Each connection owns its copy of the receive side (its ciphers are not shared between
  // threads).
  RecvFn handler = sh->handler;
  std::vector<std::uint8_t> buf(2 * kTcpFrameMaxRead);
  std::span<std::uint8_t> packet_buf(buf.data(), kTcpFrameMaxRead);
  std::span<std::uint8_t> work(buf.data() + kTcpFrameMaxRead, kTcpFrameMaxRead);
  std::string err;
  for (;;) {
    std::array<std::uint8_t, 4> head{};
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(head), kTuple);
    if (ec) {
      err = ec.message();
      break;
    }
    auto checked = tcp_frame_check_header(std::span<const std::uint8_t, 4>(head));
    if (auto* fe = std::get_if<FrameError>(&checked)) {
      err = (*fe == FrameError::BadMarker ? "tcp数据流错误 " : "tcp数据长度无效 ") +
            addr_text(key.addr);
      break;
    }
    std::size_t len = std::get<std::size_t>(checked);
    auto [ec2, n2] = co_await asio::async_read(*s, asio::buffer(packet_buf.data(), len), kTuple);
    if (ec2) {
      err = ec2.message();
      break;
    }
    handler(packet_buf.first(len), work, key, *sh->ctx);
  }
  lg()->warn("tcp_read {} {}-{}", err, local, addr_text(key.addr));
  sh->ctx->tcp_sender_remove(key);
}

void tcp_connection_start(tcp::socket sock, SocketAddr remote, std::shared_ptr<Shared> sh,
                          bool to_server) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto local_ep = sock.local_endpoint(ec);
  std::string local =
      ec ? ("Err(" + ec.message() + ")") : ("Ok(" + addr_text(to_addr(local_ep)) + ")");
  RouteKey key{ConnectProtocol::TCP, static_cast<std::uint64_t>(sock.native_handle()), remote};
  auto s = std::make_shared<tcp::socket>(std::move(sock));
  auto chan = std::make_shared<PacketChannel>(sh->io->get_executor(), kPacketQueueCapacity);
  sh->ctx->forget_server_connection(key);
  if (to_server) sh->ctx->mark_server_connection(key);
  sh->ctx->tcp_sender_insert(key, PacketSender(sh->io_keep.lock(), chan));
  asio::co_spawn(*sh->io, tcp_write_loop(s, remote, chan), asio::detached);
  asio::co_spawn(*sh->io, tcp_read_loop(s, sh, key, local), asio::detached);
}

awaitable<void> tcp_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                std::shared_ptr<Shared> sh) {
  asio::steady_timer pause(*sh->io);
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
    tcp_connection_start(std::move(sock), to_addr(remote), sh, false);
  }
}

awaitable<void> tcp_connect_task(ConnectRequest req, std::uint16_t port,
                                 std::shared_ptr<Shared> sh) {
  const bool v4 = req.destination.address().is_v4();
  auto sock = create_tcp(*sh->io, v4, port, sh->ctx->default_interface());
  if (!sock && port != 0) {
    lg()->warn("{}", sock.error().message);
    sock = create_tcp(*sh->io, v4, 0, sh->ctx->default_interface());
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
  asio::steady_timer timer(*sh->io);
  timer.expires_after(kConnectTimeout);
  auto outcome =
      co_await (sock->async_connect(to_tcp(req.destination), kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    failed("connect timed out");
    co_return;
  }
  auto [ec] = std::get<0>(outcome);
  if (ec) {
    failed(ec.message());
    co_return;
  }
  auto w = co_await write_frame(*sock, req.first_packet);
  if (!w) {
    failed(w.error().message);
    co_return;
  }
  tcp_connection_start(std::move(*sock), req.destination, sh, req.to_server);
}

awaitable<void> tcp_connect_dispatch(std::shared_ptr<ConnectChannel> requests,
                                     std::shared_ptr<Shared> sh) {
  for (;;) {
    auto [ec, req] = co_await requests->async_receive(kTuple);
    if (ec) co_return;
    std::uint16_t port = req.local_port ? *req.local_port : sh->listen_port;
    asio::co_spawn(*sh->io, tcp_connect_task(std::move(req), port, sh), asio::detached);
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

Result<ConnectRequestSender> start_tcp_channel(std::unique_ptr<TcpListener> listener,
                                               ChannelContextPtr ctx,
                                               std::shared_ptr<StopManager> sm, RecvFn handler) {
  auto signal = std::make_shared<StopSignal>();
  auto worker = sm->add_listener("tcpChannel", [signal] { signal->fire(); });
  if (!worker) return fail(worker.error());
  boost::system::error_code ec;
  auto local = listener->local_endpoint(ec);
  if (ec) return fail(io_error(ec));
  auto io = std::make_shared<asio::io_context>(2);
  auto sh = std::make_shared<Shared>(Shared{io.get(), io, ctx, std::move(handler), local.port()});
  auto acceptor = std::make_shared<tcp::acceptor>(*io);
  acceptor->assign(local.protocol(), listener->release(ec), ec);
  if (ec) return fail(Error::other("tcp runtime build failed").with_cause(io_error(ec)));
  auto requests = std::make_shared<ConnectChannel>(io->get_executor(), kConnectQueueCapacity);
  ConnectRequestSender sender(io, requests);
  auto w = std::make_shared<Worker>(std::move(*worker));
  auto started = spawn_named("tcpChannel", [io, sh, acceptor, requests, signal, w]() mutable {
    asio::co_spawn(*io, tcp_accept_loop(acceptor, sh), asio::detached);
    asio::co_spawn(*io, tcp_connect_dispatch(requests, sh), asio::detached);
    auto guard = asio::make_work_guard(*io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([io] {
        set_current_thread_name("tcpChannel");
        io->run();
      });
    }
    {
      std::unique_lock lock(signal->mu);
      signal->cv.wait(lock, [&] { return signal->fired; });
    }
    // No send may reach a queue of this runtime after it stops.
    sh->ctx->tcp_senders_clear();
    io->stop();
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
