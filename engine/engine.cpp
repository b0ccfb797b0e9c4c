#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "engine/channel/channel.h"
#include "engine/channel/socket.h"
#include "engine/cipher/cipher_log.h"
#include "engine/cipher/cipher_pool.h"
#include "engine/cipher/random.h"
#include "engine/handle/handshaker.h"
#include "engine/handle/maintain.h"
#include "engine/handle/nat_upkeep.h"
#include "engine/handle/recv_data.h"
#include "engine/util/io_error.h"
#include "engine/util/log.h"
#include "engine/util/scheduler.h"

namespace wexo {

using namespace std::chrono_literals;

namespace {

// The threads that may share the encryption and decryption of the tunnel's packets: from the
// cores (CipherPool::default_workers), or ZUL_SEAL_WORKERS=N, where 0 leaves the crypto to the
// reading threads alone (for comparison runs). Workers start under load and end when it
// passes, so an idle engine has no more threads for them.
std::size_t seal_workers() {
  const char* v = std::getenv("ZUL_SEAL_WORKERS");
  char* end = nullptr;
  const unsigned long n = v && *v ? std::strtoul(v, &end, 10) : 0;
  if (end && end != v && *end == '\0') return std::min<unsigned long>(n, 16);
  // Unset, "auto" or not a number.
  return CipherPool::default_workers(std::thread::hardware_concurrency());
}

// The cipher layer's records in the engine's log. Its error records follow malformed packets
// from outside and are held to one a second; its warning (the nonce counter's wrap) is rare.
void cipher_log_to_engine_log(CipherLogLevel level, std::string_view target,
                              std::string_view message) {
  static log::RateLimit errors;
  auto lg = log::target(target);
  switch (level) {
    case CipherLogLevel::Error:
      if (errors.allow()) lg->error("{}", message);
      break;
    case CipherLogLevel::Warn:
      lg->warn("{}", message);
      break;
    case CipherLogLevel::Info:
      lg->info("{}", message);
      break;
  }
}

}  // namespace

WexoEngine::WexoEngine(std::shared_ptr<StopManager> sm, CurrentDevicePtr device,
                       PeerDeviceListPtr list, ChannelContextPtr context, Config config,
                       std::shared_ptr<NatUpkeep> nat)
    : stop_manager_(std::move(sm)),
      device_cell_(std::move(device)),
      device_list_(std::move(list)),
      context_slot_(std::move(context)),
      config_(std::move(config)),
      nat_(std::move(nat)) {}

NatStatus WexoEngine::nat_status() const {
  if (!nat_) return {};
  return NatStatus{nat_->nat.nat_info_snapshot(), nat_->nat.shared->tests_done.load()};
}

std::vector<std::pair<std::uint32_t, std::vector<Route>>> WexoEngine::route_list() const {
  std::lock_guard lock(context_mu_);
  if (!context_slot_) return {};
  return context_slot_->route_table().all_routes();
}

std::optional<Route> WexoEngine::route(Ipv4 ip) const {
  std::lock_guard lock(context_mu_);
  if (!context_slot_) return std::nullopt;
  return context_slot_->route_table().first_route(ip.to_uint());
}

void WexoEngine::stop() {
  ChannelContextPtr taken;
  {
    std::lock_guard lock(context_mu_);
    taken = std::move(context_slot_);
    context_slot_.reset();
  }
  taken.reset();
  stop_manager_->stop();
  // The NAT threads end within a read time-out of the stop; none outlives the handle's stop.
  if (nat_) nat_->join();
}

Result<std::shared_ptr<WexoEngine>> engine_new(Config config,
                                               std::shared_ptr<EngineCallback> callback,
                                               TunDeviceSlotPtr tun_device,
                                               TunDeviceFactoryPtr tun_factory) {
  auto lg = log::target("wexo::core::conn");
  lg->info("config: {}", debug_text(config));
  set_cipher_log_sink(cipher_log_to_engine_log);
  TrafficMeterPtr up, down;
  if (config.enable_traffic) {
    up = traffic_meter_new();
    down = traffic_meter_new();
  }
  auto rsa_slot = std::make_shared<RsaCipherSlot>();
  Cipher server_cipher = Cipher::none();
  if (config.server_encrypt) {
    std::array<std::uint8_t, 32> key{};
    if (!secure_random_bytes(key)) return fail(Error::other("random source failed"));
    server_cipher = cipher_new_server_key(key, config.token);
    std::fill(key.begin(), key.end(), 0);
  }
  // One client cipher per engine; every part below gets a copy, and the copies share its ChaCha20
  // nonce counter, so no two packets of this engine to one destination share a nonce.
  auto client =
      cipher_new_password(config.cipher_model, config.password,
                          config.finger ? std::optional<std::string>(config.token) : std::nullopt);
  if (!client) return fail(client.error());
  Cipher client_cipher = std::move(*client);
  auto device = std::make_shared<CurrentDeviceCell>(
      CurrentDeviceInfo{{}, {}, {}, {}, {}, config.server_address, ConnectStatus::Connecting});
  auto device_list = std::make_shared<PeerDeviceList>();
  BaseConfigInfo base = base_config_info_new(config);
  // The final action is armed only once construction has succeeded: a failed construction never
  // reports a stop.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto sm = StopManager::create([callback, armed] {
    if (armed->load()) callback->stop();
  });
  auto abort = [&](Error e) -> Result<std::shared_ptr<WexoEngine>> {
    sm->stop();
    return fail(std::move(e));
  };
  std::vector<std::uint16_t> ports =
      config.ports && !config.ports->empty() ? *config.ports : std::vector<std::uint16_t>{0, 0};
  if (config.use_channel_type == UseChannelType::Relay) ports.resize(1);
  auto created = create_channel(ports, config.use_channel_type, config.first_latency,
                                config.protocol, config.packet_loss_rate, config.packet_delay,
                                config.local_interface, up, down);
  if (!created) return fail(created.error());
  auto ctx = created->context;
  auto udp_ports = ctx->main_local_udp_ports();
  if (!udp_ports) return fail(udp_ports.error());
  auto scheduler = scheduler_start(sm);
  if (!scheduler) return abort(scheduler.error());
  auto in_ips = in_ips_mask_sort(config.in_ips);
  Handshaker handshaker = handshaker_new(rsa_slot);
  auto shared = std::make_shared<RecvDataHandler::Shared>();
  shared->rsa_cipher = rsa_slot;
  shared->current_device = device;
  shared->tun_device = tun_device;
  shared->device_list = device_list;
  shared->config_info = base;
  shared->callback = callback;
  shared->in_ips = in_ips;
  shared->out_ips = out_ips_mask_sort(config.out_ips);
  shared->handshaker = handshaker;
  boost::system::error_code tcp_ec;
  const auto tcp_port = created->listener ? created->listener->local_endpoint(tcp_ec).port() : 0;
  if (tcp_ec) return abort(Error::other("tcp listener port").with_cause(io_error(tcp_ec)));
  auto nat = nat_upkeep_new(config, *udp_ports, tcp_port, sm);
  shared->peer_nat = nat->peer;
  shared->up_key_time.store(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch() - 60s)
                                    .count()));
  auto tun_inputs = std::make_shared<TunSessionInputs>();
  tun_inputs->client_cipher = client_cipher;
  tun_inputs->server_cipher = server_cipher;
  tun_inputs->in_ips = in_ips;
  tun_inputs->stop_manager = sm;
  tun_inputs->context = ctx;
  tun_inputs->current_device = device;
  tun_inputs->device_list = device_list;
  tun_inputs->compressor = config.compressor;
  tun_inputs->seal_workers = seal_workers();
  shared->tun_device_helper = TunDeviceHelper(tun_factory, tun_device, tun_inputs);
  RecvDataHandler handler(shared, client_cipher, server_cipher);
  handler.set_open_pool(
      std::make_shared<CipherPool>(client_cipher, tun_inputs->seal_workers, "recvOpenW"));
  RecvFn recv([handler](std::span<std::uint8_t> p, std::span<std::uint8_t> w, const RouteKey& k,
                        ChannelContext& c) mutable { handler.handle(p, w, k, c); },
              [slot = tun_device] { (void)flush_tun(*slot); });
  recv.frames = [handler](std::span<const std::span<std::uint8_t>> f, std::span<std::uint8_t> w,
                          const RouteKey& k,
                          ChannelContext& c) mutable { handler.handle_frames(f, w, k, c); };
  recv.frames_later = [handler](std::span<const std::span<std::uint8_t>> f,
                                std::span<std::uint8_t> w, const RouteKey& k,
                                ChannelContext& c) mutable {
    return handler.begin_frames(f, w, k, c);
  };
  auto handles = start_channel(std::move(created->listener), ctx, sm, recv);
  if (!handles) return abort(handles.error());
  ConnectTaskState connect{ctx,      device, base,      handles->tcp_connect, handles->ws_connect,
                           callback, 0,      handshaker};
  nat_upkeep_attach_channel(*nat, ctx, handles->tcp_connect, device);
  server_connect_task(*scheduler, std::move(connect));
  // In relay mode the sub-socket hand-over is dropped here: the sub loop never gets sockets.
  if (config.use_channel_type != UseChannelType::Relay)
    start_nat_retest(*scheduler, *nat, ctx, handles->sub_sockets);
  MaintainState maintain{ctx, device, device_list, client_cipher, server_cipher, callback, nat, sm};
  scheduler->timeout(3s, [maintain = std::move(maintain)](Scheduler& s) mutable {
    start_maintain_tasks(s, std::move(maintain));
  });
  armed->store(true);
  return std::make_shared<WexoEngine>(sm, device, device_list, ctx, std::move(config),
                                      std::move(nat));
}

}  // namespace wexo
