#include "engine/tun_tap_device/helper.h"

#include <array>
#include <deque>
#include <optional>
#include <thread>

#include "engine/tun_tap_device/seal_batch.h"
#include "engine/tun_tap_device/tun_out.h"
#include "engine/util/log.h"
#include "engine/util/thread.h"

namespace wexo {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> lg_create() {
  static auto l = log::target("wexo::tun_tap_device::create_device");
  return l;
}
std::shared_ptr<spdlog::logger> lg_helper() {
  static auto l = log::target("wexo::tun_tap_device::tun_create_helper");
  return l;
}
std::shared_ptr<spdlog::logger> lg_platform() {
  static auto l = log::target("wexo::handle::tun_tap::platform");
  return l;
}

constexpr std::size_t kReadOffset = kHeaderLen;
constexpr std::size_t kReadMax = 0xFFF4;
constexpr int kEnableRetries = 3;

// The worker of a session: taken out exactly once, by the stop hook or by the thread's end;
// whoever takes it releases it.
struct WorkerCell {
  std::mutex mu;  // guards worker
  std::optional<Worker> worker;
  std::optional<Worker> take() {
    std::lock_guard lock(mu);
    std::optional<Worker> out = std::move(worker);
    worker.reset();
    return out;
  }
};

struct SessionThread {
  TunSessionInputs inputs;
  TunDevicePtr device;
  std::shared_ptr<TunDeviceHelper::Session> session;
  bool allow_wire_guard = false;
};

Status tun_read_loop(SessionThread& t, const std::shared_ptr<StopManager>& sm,
                     const ChannelContextPtr& ctx) {
  if (t.inputs.session_thread_started) t.inputs.session_thread_started();
  std::weak_ptr<TunDevice> weak_device = t.device;
  auto cell = std::make_shared<WorkerCell>();
  {
    // Registering and checking for a stop under one lock: a session whose stop came (and maybe
    // gave up waiting) before its thread got here must not register, or its listener would
    // outlive the session and refuse the next session's.
    std::lock_guard lock(t.session->hook_mu);
    if (t.session->stop_requested.load()) return {};
    auto worker = sm->add_listener("tun_device", [weak_device] {
      lg_platform()->info("received tun device shutdown request");
      if (auto d = weak_device.lock()) d->shutdown();
    });
    if (!worker) return fail(worker.error());
    cell->worker = std::move(*worker);
    t.session->stop_hook = [cell] {
      if (auto w = cell->take()) w->release();
    };
  }

  std::vector<std::uint8_t> buffer(kPacketBufLen, 0);
  std::vector<std::uint8_t> work(kPacketBufLen, 0);
  CompressFlows compress_flows;
  // The device record for the batch being read (the packets of one offloaded read): taken once
  // at its first packet, not under the record's lock for every packet.
  std::optional<CurrentDeviceInfo> current;
  // What sends the sealed batches: whichever thread holds the order's turn, one at a time, so
  // these are its own, the server cipher included (the read thread encrypts with its copy).
  struct SendState {
    UdpBatch batch;
    FrameBatch frames;
    Cipher server_cipher;
  };
  SendState send_state{{}, {}, t.inputs.server_cipher};
  auto inputs_for = [&](const CurrentDeviceInfo& cur, SendState* s) {
    return TunOutInputs{*ctx,
                        *t.device,
                        cur,
                        t.inputs.in_ips,
                        t.inputs.client_cipher,
                        s ? s->server_cipher : t.inputs.server_cipher,
                        *t.inputs.device_list,
                        t.inputs.compressor,
                        t.allow_wire_guard,
                        s ? &s->batch : nullptr,
                        s ? nullptr : &compress_flows,
                        s ? &s->frames : nullptr};
  };
  // The datagrams of a sealed batch go out from its slots, not copied: the batch's datagrams
  // are flushed before the slots can be filled again.
  SealOrder order([&, s = &send_state](SealBatch& b) {
    const TunOutInputs in = inputs_for(b.current, s);
    s->batch.keep_in_place(true);
    for (std::size_t i = 0; i < b.count; ++i) {
      auto& slot = b.slots[i];
      if (slot.sealed_len == 0) continue;
      auto p = EnginePacket::make(std::span(slot.bytes).first(slot.sealed_len));
      if (!p) continue;
      if (auto st = tun_packet_finish(in, *p, slot.dst, slot.broadcast); !st) {
        lg_platform()->warn("tun/tap {}", st.error().message);
      }
    }
    s->batch.flush(*ctx);
    s->batch.keep_in_place(false);
    s->frames.flush(*ctx);
  });
  CipherPool pool(t.inputs.client_cipher, t.inputs.seal_workers, "tunSealW");
  std::vector<SealBatchPtr> spare;
  SealBatchPtr filling;
  // Two batches per worker keep every worker busy while the oldest is being sent.
  const std::size_t max_in_flight = 2 * pool.max_workers();
  // Batches no worker has started are sealed here, oldest first: before this thread waits for
  // the adapter, nothing may sit behind a worker that is slow to wake.
  auto seal_queued = [&] {
    while (auto b = order.oldest()) {
      if (!pool.run_if_queued(*b, t.inputs.client_cipher)) break;
    }
  };
  // While more than the pool's depth is unsent this thread seals the newest batch no worker has
  // started, instead of sitting idle (the pool takes batches in order), then waits.
  auto make_room = [&] {
    while (order.unsent() > max_in_flight) {
      if (auto b = order.newest(); b && pool.run_if_queued(*b, t.inputs.client_cipher)) continue;
      order.wait_until_unsent(max_in_flight);
    }
  };
  auto send_all = [&] {
    seal_queued();
    order.wait_until_unsent(0);
  };
  // Hands the gathered packets on: a pool worker seals a batch big enough to be worth it; a
  // small one is sealed here, and goes out as soon as everything before it has.
  auto hand_on = [&] {
    if (!filling) return;
    SealBatchPtr b = std::move(filling);
    // Begun for a packet that was then dropped: kept for reuse, not with this read's record.
    if (b->count == 0) {
      spare.push_back(std::move(b));
      return;
    }
    order.add(b);
    if (b->count < SealBatch::kMinPackets || !pool.submit(b)) b->run(t.inputs.client_cipher);
    make_room();
  };
  // The batch being gathered, begun (with the device record of this read) when there is none.
  auto start_filling = [&]() -> SealBatch& {
    if (!filling) {
      if (!current) current = t.inputs.current_device->load();
      order.take_sent(spare);
      if (spare.empty()) {
        filling = std::make_shared<SealBatch>();
      } else {
        filling = std::move(spare.back());
        spare.pop_back();
      }
      filling->current = *current;
    }
    return *filling;
  };
  int retries = 0;
  Status result;
  for (;;) {
    // About to wait for the adapter: what no worker has started is sealed here first, so a
    // lone packet never waits for a worker to wake (one that is running sends what it seals).
    if (order.unsent() > 0 && !t.device->has_pending() && !t.device->readable()) seal_queued();
    // The rest of an offloaded read is received straight into the slot it is sealed and sent
    // from; a fresh read, of unknown length, goes through the read buffer.
    std::span<std::uint8_t> into(buffer);
    std::span<std::uint8_t> read_to = into.subspan(kReadOffset, kReadMax);
    if (const std::size_t pending = t.device->pending_len(); pending > 0) {
      into = start_filling().room(kReadOffset + pending);
      read_to = into.subspan(kReadOffset, pending);
    }
    auto n = t.device->receive(read_to);
    if (n) {
      retries = 0;
      std::fill_n(into.begin(), kReadOffset, 0);
      if (!current) current = t.inputs.current_device->load();
      const TunOutInputs in = inputs_for(*current, nullptr);
      if (auto p = tun_packet_prepare(in, into, kReadOffset + *n, work); !p) {
        lg_platform()->warn("tun/tap {}", p.error().message);
      } else if (*p) {
        SealBatch& b = start_filling();
        b.add((*p)->packet.buffer(), (*p)->dst, (*p)->broadcast);
        if (b.count == SealBatch::kMaxPackets) hand_on();
      }
      if (!t.device->has_pending()) {
        hand_on();
        current.reset();
        // A read spell is over: what the pool's idle workers would keep is given back.
        order.take_sent(spare);
        // Twice the pool's depth, and one for the batch this thread gathers.
        if (spare.size() > 2 * max_in_flight + 1) spare.resize(2 * max_in_flight + 1);
      }
      continue;
    }
    hand_on();
    send_all();
    current.reset();
    if (n.error().message.find(kInterfaceDisabled) == std::string::npos) {
      result = fail(n.error());
      break;
    }
    if (t.session->stop_requested.load() || sm->is_stopping()) {
      lg_platform()->info("tun device session stopped after explicit shutdown request");
      break;
    }
    if (++retries > kEnableRetries) {
      result = fail(n.error());
      break;
    }
    lg_platform()->warn("wintun session disabled unexpectedly, retrying enable ({}/{})", retries,
                        kEnableRetries);
    if (auto e = t.device->enable(); !e) {
      lg_platform()->error("failed to re-enable disabled wintun session: {}", e.error().message);
      result = fail(e.error());
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  hand_on();
  send_all();
  if (!result) lg_platform()->error("{}", result.error().message);
  t.session->ended.store(true);
  // Still holding the worker means nobody asked this session to end: the adapter failed, so the
  // whole engine stops.
  if (auto w = cell->take()) {
    sm->stop();
    w->release();
  }
  return {};
}

}  // namespace

TunDeviceHelper::TunDeviceHelper(TunDeviceFactoryPtr factory, TunDeviceSlotPtr slot,
                                 std::shared_ptr<const TunSessionInputs> inputs)
    : factory_(std::move(factory)), slot_(std::move(slot)), inputs_(std::move(inputs)) {}

void TunDeviceHelper::stop() {
  std::lock_guard session_lock(sessions_->mu);
  auto session = std::move(sessions_->session);
  sessions_->session.reset();
  TunDevicePtr old;
  {
    std::lock_guard lock(slot_->mu);
    old = std::move(slot_->device);
    slot_->device.reset();
  }
  if (!session) {
    // A slot filled without a read session (no session inputs): just end the adapter's use.
    if (old) old->shutdown();
    return;
  }
  lg_helper()->info("stopping current tun device session");
  // Bounded: a session thread that never got to read (or is stuck in the kernel) must not hold
  // the registration handling forever. Giving up is safe: the session's stop listener is gone
  // (or will never be registered), so the next session starts cleanly.
  const auto deadline = std::chrono::steady_clock::now() + inputs_->stop_wait;
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(session->hook_mu);
      session->stop_requested.store(true);
      hook = std::move(session->stop_hook);
      session->stop_hook = nullptr;
    }
    if (hook) hook();
    if (old) old->shutdown();
    if (session->ended.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(300ms, deadline - now));
  }
  lg_helper()->warn("tun device session did not end in time; starting over without it");
}

Status TunDeviceHelper::start(TunDevicePtr device, bool allow_wire_guard) {
  lg_helper()->info("starting tun device session");
  {
    std::lock_guard lock(slot_->mu);
    // A receive batch writes checked segments as they lie in its frames and flushes the slot's
    // adapter at its end: what the adapter leaving the slot kept of them goes out now, while
    // those frames are still untouched.
    if (slot_->device && slot_->device != device) (void)slot_->device->flush();
    slot_->device = device;
  }
  if (!inputs_) return {};
  auto sm = inputs_->stop_manager.lock();
  auto ctx = inputs_->context.lock();
  if (!sm || !ctx) return fail(Error::other("stopped"));
  auto session = std::make_shared<Session>();
  {
    std::lock_guard lock(sessions_->mu);
    sessions_->session = session;
  }
  auto thread = std::make_shared<SessionThread>(
      SessionThread{*inputs_, std::move(device), session, allow_wire_guard});
  try {
    std::thread([thread, sm, ctx] {
      set_current_thread_name("tunHandlerS");
      if (auto s = tun_read_loop(*thread, sm, ctx); !s) {
        log::target("wexo::handle::tun_tap::tun_handler")->warn("stop:{}", s.error().message);
      }
      // A session that could not even register is over as far as stop() is concerned.
      thread->session->ended.store(true);
    }).detach();
  } catch (const std::system_error& e) {
    session->ended.store(true);
    return fail(Error::other(e.what()));
  }
  return {};
}

Result<TunDevicePtr> TunDeviceHelper::create_device(const DeviceConfig& config,
                                                    EngineCallback& callback) {
  if (!factory_) return fail(Error::other("create device no adapter layer"));
  auto dev = factory_->create_tun_device(config);
  if (!dev) return fail(Error::other("create device " + dev.error().message));
  auto index = (*dev)->interface_index();
  if (!index) return *dev;
  if (auto r = factory_->add_route(*index, Ipv4::broadcast(), Ipv4::broadcast()); !r)
    lg_create()->warn("添加广播路由失败 ={}", r.error().message);
  if (auto r = factory_->add_route(*index, Ipv4({224, 0, 0, 0}), Ipv4({240, 0, 0, 0})); !r)
    lg_create()->warn("添加组播路由失败 ={}", r.error().message);
  for (const auto& [dest, mask] : config.in_routes) {
    if (auto r = factory_->add_route(*index, dest, mask); !r) {
      lg_create()->warn("添加路由失败,请检查-i参数是否和现有路由冲突 ={}", r.error().message);
      callback.error(
          ErrorInfo{ErrorType::Warn,
                    "警告！ 添加路由失败,请检查-i参数是否和现有路由冲突 =" + r.error().message,
                    std::nullopt});
    }
  }
  return *dev;
}

}  // namespace wexo
