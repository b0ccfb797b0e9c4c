// The UDP receive threads "mainUdp" and "subUdp". Each runs its own event loop over second
// handles of its sockets and reads every readable socket until it would block.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/channel/channel.h"
#include "engine/util/io_error.h"
#include "engine/util/log.h"
#include "engine/util/thread.h"

namespace wexo {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::shared_ptr<spdlog::logger> lg() {
  static auto l = log::target("wexo::channel::udp_channel");
  return l;
}

constexpr std::size_t kBufLen = 65536;
// A socket that keeps failing is read again only after a pause that doubles up to a second, so a
// persistent error cannot make the loop spin.
constexpr auto kBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kBackoffMax = std::chrono::milliseconds(1000);
// Reads (batched or single) one socket gets per wake-up before the loop serves its other sockets
// and timers: a flood on one socket must not starve the rest.
constexpr std::size_t kReadsPerWake = 64;

// Datagrams the batched reads left out, for every socket of the process; logged at most once a
// second with the count since the last line.
struct DropLog {
  std::atomic<std::uint64_t> truncated{0};
  std::atomic<std::uint64_t> control_truncated{0};
  log::RateLimit limit{std::chrono::seconds(1)};

  void add(const ReceiveDrops& d, const std::string& label, std::uint64_t index) {
    if (d.total() == 0) return;
    truncated.fetch_add(d.truncated, std::memory_order_relaxed);
    control_truncated.fetch_add(d.control_truncated, std::memory_order_relaxed);
    if (!limit.allow()) return;
    const auto t = truncated.exchange(0, std::memory_order_relaxed);
    const auto c = control_truncated.exchange(0, std::memory_order_relaxed);
    lg()->warn("{}{} 丢弃接收不完整的数据报:超长 {} 个,控制信息截断 {} 个", label, index, t, c);
  }
};

DropLog& drop_log() {
  static DropLog d;
  return d;
}

Result<UdpSocket> second_handle(asio::io_context& io, UdpSocket& s) {
  int fd = ::dup(s.native_handle());
  if (fd < 0) return fail(Error::other("dup failed"));
  boost::system::error_code ec;
  UdpSocket copy(io);
  copy.assign(s.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(io_error(ec));
  }
  copy.non_blocking(true, ec);
  if (ec) return fail(io_error(ec));
  return copy;
}

// The buffers one receive thread shares among its sockets: a datagram read alone goes to `one`;
// with the batching layer a batch of reads goes to `many`.
// A handler that finishes a batch later gets a second batch buffer, made at its first use, so
// that the next batch is read while the pool decrypts the one before.
struct ReadBuffers {
  static constexpr std::size_t kManyBytes = NetHooks::kReceiveSlots * NetHooks::kReceiveSlotBytes;
  explicit ReadBuffers(bool batched)
      : one(batched ? 0 : kBufLen),
        many{std::vector<std::uint8_t>(batched ? kManyBytes : 0), {}},
        work(kBufLen) {}
  std::vector<std::uint8_t> one;
  std::vector<std::uint8_t> many[2];
  std::vector<std::uint8_t> work;
  std::vector<ReceivedDatagram> got[2];
};

// One socket read by a loop: drains on readiness, backs off on repeated errors. With the
// batching layer one system call reads many datagrams, and a burst one sender's kernel segmented
// arrives in one piece; either way the handler sees one datagram at a time, and what they left
// for the adapter goes out once per batch, so a burst of one flow leaves as one coalesced write.
struct Reader : std::enable_shared_from_this<Reader> {
  static constexpr std::size_t kBatch = 64;
  Reader(asio::io_context& io, UdpSocket s, std::uint64_t index, std::string label, RecvFn* handler,
         ChannelContext* ctx, ReadBuffers* bufs, std::shared_ptr<NetHooks> hooks)
      : sock(std::move(s)),
        timer(io),
        index(index),
        label(std::move(label)),
        handler(handler),
        ctx(ctx),
        bufs(bufs),
        hooks(std::move(hooks)) {
    if (this->hooks && !this->hooks->receives_datagram_batches()) this->hooks.reset();
    if (this->hooks) {
      (void)this->hooks->coalesce_received_datagrams(sock.native_handle());
      (void)this->hooks->widen_socket_buffers(sock.native_handle());
    }
  }

  void arm() {
    auto self = shared_from_this();
    sock.async_wait(udp::socket::wait_read, [self](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted || !self->active) return;
      self->drain();
    });
  }

  void failed(const std::string& what) {
    lg()->error("{}{}={}", label, index, what);
    auto self = shared_from_this();
    timer.expires_after(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(kBackoffMax));
    timer.async_wait([self](const boost::system::error_code& e) {
      if (!e && self->active) self->drain();
    });
  }

  // Another turn after the loop's other work: the socket still has datagrams waiting.
  void yield() {
    auto self = shared_from_this();
    asio::post(sock.get_executor(), [self] {
      if (self->active) self->drain();
    });
  }

  void drain_batches() {
    // A read of many datagrams, with a handler that finishes later, is started and then the
    // read before it finished, so that its adapter writes overlap the pool's opening of this
    // one. Every started read is finished before the loop leaves this socket (the buffers are
    // the thread's) and before a small read, which is handled at once.
    const bool later = static_cast<bool>(handler->frames_later);
    std::size_t side = 0;
    for (std::size_t got = 0, started_total = 0, reads = 0;; ++reads) {
      if (reads == kReadsPerWake) {
        finish_started(got);
        if (got % kBatch != 0) handler->end_batch();
        yield();
        return;
      }
      auto& many = bufs->many[side];
      auto& datagrams = bufs->got[side];
      datagrams.clear();
      ReceiveDrops drops;
      auto s = hooks->receive_datagrams(sock.native_handle(), many, datagrams, drops);
      drop_log().add(drops, label, index);
      if (!s) {
        finish_started(got);
        if (got != 0) handler->end_batch();
        if (s.error().kind == ErrorKind::WouldBlock) {
          backoff = kBackoffFirst;
          arm();
        } else {
          failed(s.error().message);
        }
        return;
      }
      backoff = kBackoffFirst;
      if (later && datagrams.size() >= RecvFn::kLaterMin) {
        if (bufs->many[side ^ 1].empty()) bufs->many[side ^ 1].resize(ReadBuffers::kManyBytes);
        start_runs(many, datagrams, started_total);
        finish_started(got);
        started.swap(starting);
        side ^= 1;
        continue;
      }
      finish_started(got);
      if (handler->frames) {
        hand_over_runs(many, datagrams, got);
      } else {
        for (const auto& d : datagrams) {
          (*handler)(std::span<std::uint8_t>(many.data() + d.offset, d.size),
                     std::span<std::uint8_t>(bufs->work.data(), bufs->work.size()), key_of(d),
                     *ctx);
          count(got, 1);
        }
      }
      started_total = got;
    }
  }

  // Calls `each(first, end)` for every run of one read's datagrams: consecutive ones from one
  // sender (a direct path's bulk is one peer's), cut so that what they left for the adapter goes
  // out at least every kBatch datagrams, as one at a time would.
  template <typename Each>
  void for_each_run(const std::vector<ReceivedDatagram>& all, std::size_t got, Each each) {
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = at + 1;
      const std::size_t cap = at + kBatch - got % kBatch;
      while (end < all.size() && end < cap && all[end].from == all[at].from) ++end;
      each(at, end);
      got += end - at;
      at = end;
    }
  }

  std::span<const std::span<std::uint8_t>> run_of(std::vector<std::uint8_t>& many,
                                                  const std::vector<ReceivedDatagram>& all,
                                                  std::size_t at, std::size_t end) {
    run.clear();
    for (std::size_t i = at; i < end; ++i)
      run.emplace_back(many.data() + all[i].offset, all[i].size);
    return run;
  }

  RouteKey key_of(const ReceivedDatagram& d) const {
    return RouteKey{ConnectProtocol::UDP, index, SocketAddr(d.from.address(), d.from.port())};
  }

  // Counts `n` more datagrams handed on, and sends what they left for the adapter at each kBatch.
  void count(std::size_t& got, std::size_t n) {
    const std::size_t before = got;
    got += n;
    if (got / kBatch != before / kBatch) handler->end_batch();
  }

  // One read's runs to the frames hook, each handled before the next read.
  void hand_over_runs(std::vector<std::uint8_t>& many, const std::vector<ReceivedDatagram>& all,
                      std::size_t& got) {
    auto work = std::span<std::uint8_t>(bufs->work.data(), bufs->work.size());
    for_each_run(all, got, [&](std::size_t at, std::size_t end) {
      handler->frames(run_of(many, all, at, end), work, key_of(all[at]), *ctx);
      count(got, end - at);
    });
  }

  // One read's runs started; their finishing steps wait in `starting` until the next read.
  void start_runs(std::vector<std::uint8_t>& many, const std::vector<ReceivedDatagram>& all,
                  std::size_t& started_total) {
    auto work = std::span<std::uint8_t>(bufs->work.data(), bufs->work.size());
    for_each_run(all, started_total, [&](std::size_t at, std::size_t end) {
      starting.push_back(
          {handler->frames_later(run_of(many, all, at, end), work, key_of(all[at]), *ctx),
           end - at});
    });
    started_total += all.size();
  }

  void finish_started(std::size_t& got) {
    for (auto& s : started) {
      s.finish();
      count(got, s.datagrams);
    }
    started.clear();
  }

  void drain() {
    if (hooks) {
      drain_batches();
      return;
    }
    auto* buf = &bufs->one;
    auto* work = &bufs->work;
    for (std::size_t got = 0;; ++got) {
      udp::endpoint from;
      boost::system::error_code ec;
      // What the datagrams so far left to write goes out at least every kBatch datagrams.
      if (got != 0 && got % kBatch == 0) handler->end_batch();
      if (got == kReadsPerWake * kBatch) {
        yield();
        return;
      }
      std::size_t n = sock.receive_from(asio::buffer(buf->data(), buf->size()), from, 0, ec);
      if (ec && got != 0) handler->end_batch();
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        backoff = kBackoffFirst;
        arm();
        return;
      }
      if (ec) {
        failed(ec.message());
        return;
      }
      backoff = kBackoffFirst;
      RouteKey key{ConnectProtocol::UDP, index, SocketAddr(from.address(), from.port())};
      (*handler)(std::span<std::uint8_t>(buf->data(), n),
                 std::span<std::uint8_t>(work->data(), work->size()), key, *ctx);
    }
  }

  void close() {
    active = false;
    boost::system::error_code ec;
    timer.cancel();
    sock.close(ec);
  }

  UdpSocket sock;
  asio::steady_timer timer;
  std::uint64_t index;
  std::string label;
  RecvFn* handler;
  std::vector<std::span<std::uint8_t>> run;  // scratch of run_of
  // A batch handed to frames_later: the step that finishes it and how many datagrams it holds.
  struct Started {
    std::function<void()> finish;
    std::size_t datagrams;
  };
  std::vector<Started> started;   // the read before's, finished after the next read is started
  std::vector<Started> starting;  // this read's, being started
  ChannelContext* ctx;
  ReadBuffers* bufs;
  std::shared_ptr<NetHooks> hooks;  // set only when it reads batches
  std::chrono::milliseconds backoff = kBackoffFirst;
  bool active = true;
};

}  // namespace

namespace detail {

Status start_main_udp(ChannelContextPtr ctx, std::shared_ptr<StopManager> sm, RecvFn handler) {
  auto io = std::make_shared<asio::io_context>(1);
  auto worker = sm->add_listener("main_udp", [io] { io->stop(); });
  if (!worker) return fail(worker.error());
  auto w = std::make_shared<Worker>(std::move(*worker));
  return spawn_named("mainUdp", [io, ctx, handler = std::move(handler), w]() mutable {
    auto hooks = net_hooks();
    ReadBuffers bufs(hooks->receives_datagram_batches());
    std::vector<std::shared_ptr<Reader>> readers;
    Status result;
    for (std::size_t i = 0; i < ctx->main_socket_count(); ++i) {
      auto s = second_handle(*io, ctx->main_udp_sockets()[i]);
      if (!s) {
        result = fail(s.error());
        break;
      }
      readers.push_back(std::make_shared<Reader>(*io, std::move(*s), i, "main_udp_listen_",
                                                 &handler, ctx.get(), &bufs, hooks));
      readers.back()->arm();
    }
    if (result) io->run();
    for (auto& r : readers) r->close();
    readers.clear();
    if (!result) lg()->error("{}", result.error().full());
    worker_stop_all(std::move(*w));
  });
}

Result<std::pair<SubSocketSender, std::shared_ptr<SubLoopWaker>>> start_sub_udp(
    ChannelContextPtr ctx, std::shared_ptr<StopManager> sm, RecvFn handler) {
  auto io = std::make_shared<asio::io_context>(1);
  auto queue = std::make_shared<SubSocketSender::Queue>();
  auto waker = std::make_shared<SubLoopWaker>();
  auto worker = sm->add_listener("sub_udp_listen", [waker, io] {
    waker->flags.store(SubLoopWaker::kStop);
    io->stop();
  });
  if (!worker) return fail(worker.error());
  auto w = std::make_shared<Worker>(std::move(*worker));
  auto started =
      spawn_named("subUdp", [io, ctx, queue, waker, handler = std::move(handler), w]() mutable {
        auto hooks = net_hooks();
        ReadBuffers bufs(hooks->receives_datagram_batches());
        const std::uint64_t base = ctx->main_socket_count();
        std::vector<std::shared_ptr<Reader>> readers;
        auto apply = [&] {
          if (waker->is_stopped()) {
            io->stop();
            return;
          }
          if (!(waker->flags.fetch_and(~SubLoopWaker::kChange) & SubLoopWaker::kChange)) return;
          for (;;) {
            SubSocketChange change;
            {
              std::lock_guard lock(queue->mu);
              if (queue->items.empty()) break;
              change = std::move(queue->items.front());
              queue->items.pop_front();
            }
            for (auto& r : readers) r->close();
            readers.clear();
            if (!change) {
              lg()->info("切换成锥形模式");
              continue;
            }
            lg()->info("切换成对称模式 监听端口数：{}", change->size());
            for (std::size_t i = 0; i < change->size(); ++i) {
              auto s = second_handle(*io, (*change)[i]);
              if (!s) {
                lg()->error("{}", s.error().full());
                continue;
              }
              readers.push_back(std::make_shared<Reader>(*io, std::move(*s), base + i, "sub_udp_",
                                                         &handler, ctx.get(), &bufs, hooks));
              readers.back()->arm();
            }
          }
        };
        // Every post from the waker runs a check; keep the loop alive while idle.
        auto guard = asio::make_work_guard(*io);
        struct Hook {
          std::function<void()> fn;
        };
        auto hook = std::make_shared<Hook>(Hook{apply});
        waker->set_on_wake([io, hook] { asio::post(*io, [hook] { hook->fn(); }); });
        // A change handed over before the loop installed its wake-up is picked up now.
        asio::post(*io, [hook] { hook->fn(); });
        io->run();
        waker->set_on_wake(nullptr);
        for (auto& r : readers) r->close();
        readers.clear();
        {
          std::lock_guard lock(queue->mu);
          queue->alive = false;
          queue->items.clear();
        }
        worker_stop_all(std::move(*w));
      });
  if (!started) return fail(started.error());
  return std::make_pair(SubSocketSender(queue, waker), waker);
}

}  // namespace detail

Status switch_nat_mode(ChannelContext& ctx, bool is_cone, const SubSocketSender& sender) {
  auto lock = ctx.lock_sub_sockets();
  auto& subs = ctx.sub_sockets_locked();
  if (is_cone) {
    if (subs.empty()) return {};
    if (auto s = sender.send(std::nullopt); !s) return s;
    boost::system::error_code ec;
    for (auto& sock : subs) sock.close(ec);
    subs.clear();
    return {};
  }
  if (!subs.empty()) return {};
  std::vector<UdpSocket> fresh;
  const SocketAddr any(asio::ip::address(asio::ip::address_v4::any()), 0);
  for (std::size_t i = 0; i < kSymmetricSubSockets; ++i) {
    auto s = bind_udp(*ctx.io(), any, true, ctx.default_interface());
    if (!s) return fail(Error::other(addr_text(any)).with_cause(s.error()));
    fresh.push_back(std::move(*s));
  }
  std::vector<UdpSocket> handles;
  for (auto& sock : fresh) {
    auto h = second_handle(*ctx.io(), sock);
    if (!h) return fail(h.error());
    handles.push_back(std::move(*h));
  }
  if (auto s = sender.send(std::move(handles)); !s) return s;
  subs = std::move(fresh);
  return {};
}

Status SubSocketSender::send(SubSocketChange change) const {
  if (!q_) return fail(Error{ErrorKind::WriteZero, "sub socket loop gone"});
  {
    std::lock_guard lock(q_->mu);
    if (!q_->alive) return fail(Error{ErrorKind::WriteZero, "sub socket loop gone"});
    if (q_->items.size() >= kCapacity)
      return fail(Error{ErrorKind::WouldBlock, "sub socket queue full"});
    q_->items.push_back(std::move(change));
  }
  waker_->change_pending();
  return {};
}

}  // namespace wexo
