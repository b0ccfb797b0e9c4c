// The wexo engine behind the client's engine interface: the engine's configuration constructor
// and constructor, its callback records turned into the client's reports, its handle operations,
// and the virtual adapter it creates through the platform's TUN layer.
#include <map>
#include <mutex>

#include "engine/core/callback.h"
#include "engine/core/config.h"
#include "engine/engine.h"
#include "engine/tun_tap_device/device.h"
#include "platform/engine_tun.h"
#include "platform/net_hooks.h"
#include "src/connect/engine_adapter.h"
#include "src/connect/wexo_manager.h"

namespace zul {
namespace {

// --- reports ----------------------------------------------------------------------------------

EngineErrorKind kind_of(wexo::ErrorType t) {
  // There is no default label, so a compiler that checks enum switches can point at a newly added
  // engine error. The return after the switch covers a value outside the listed enumerators and
  // reports it as Unknown.
  switch (t) {
    case wexo::ErrorType::TokenError:
      return EngineErrorKind::TokenError;
    case wexo::ErrorType::Disconnect:
      return EngineErrorKind::Disconnect;
    case wexo::ErrorType::AddressExhausted:
      return EngineErrorKind::AddressExhausted;
    case wexo::ErrorType::IpAlreadyExists:
      return EngineErrorKind::IpAlreadyExists;
    case wexo::ErrorType::InvalidIp:
      return EngineErrorKind::InvalidIp;
    case wexo::ErrorType::LocalIpExists:
      return EngineErrorKind::LocalIpExists;
    case wexo::ErrorType::FailedToCrateDevice:
      return EngineErrorKind::FailedToCrateDevice;
    case wexo::ErrorType::Warn:
      return EngineErrorKind::Warn;
    case wexo::ErrorType::Unknown:
      return EngineErrorKind::Unknown;
    case wexo::ErrorType::ServerKeyChanged:
      return EngineErrorKind::ServerKeyChanged;
  }
  return EngineErrorKind::Unknown;
}

// Hands the engine's reports to the client's callback. It holds the callback only; the callback
// holds the session state, which refers to the engine weakly.
class ForwardingCallback : public wexo::EngineCallback {
 public:
  explicit ForwardingCallback(std::shared_ptr<EngineEvents> events) : events_(std::move(events)) {}
  void success() override { events_->success(); }
  void create_tun(wexo::TunDeviceInfo info) override {
    events_->create_tun({std::move(info.name), std::move(info.version)});
  }
  // The engine's address becomes text here, so the client's report carries no engine type. The
  // same holds for register_, which passes the three addresses on as plain 32-bit integers.
  void connect(wexo::ConnectInfo info) override {
    events_->connect({info.count, wexo::addr_text(info.address)});
  }
  // The client's answer goes straight back to the engine as the result of the callback;
  // SessionCallback answers true for both handshake and registration.
  bool handshake(wexo::HandshakeInfo info) override {
    return events_->handshake({std::move(info.finger), std::move(info.version)});
  }
  bool register_(wexo::RegisterInfo info) override {
    return events_->register_device({info.virtual_ip.to_uint(), info.virtual_netmask.to_uint(),
                                     info.virtual_gateway.to_uint()});
  }
  void error(wexo::ErrorInfo info) override { events_->error(engine_error_report(info)); }
  void stop() override { events_->stop(); }
  // Just the number of peers crosses over. The client reads the peers themselves through the
  // handle's device_list when it builds a snapshot.
  void peer_client_list(std::vector<wexo::PeerClientInfo> peers) override {
    events_->peer_client_list(peers.size());
  }

 private:
  std::shared_ptr<EngineEvents> events_;
};

// --- handle -----------------------------------------------------------------------------------

class WexoHandle : public EngineHandle {
 public:
  // The handle shares the engine and stops it on destruction, so dropping the last EngineHandle
  // reference ends the engine even if nobody called stop first.
  explicit WexoHandle(std::shared_ptr<wexo::WexoEngine> engine) : engine_(std::move(engine)) {}
  // Stopping only asks the parts to end, so this is safe on any thread, an engine thread too.
  ~WexoHandle() override { engine_->stop(); }

  std::uint32_t current_virtual_ip() override {
    return engine_->current_device().virtual_ip.to_uint();
  }
  // Copies the engine's devices into client records. A status of 0 becomes the online flag, which
  // peer_list uses to leave out the other devices.
  std::vector<EnginePeer> device_list() override {
    std::vector<EnginePeer> out;
    for (const auto& d : engine_->device_list()) {
      out.push_back({d.name, d.client_version, d.virtual_ip.to_uint(), d.status == 0});
    }
    return out;
  }
  bool is_connected() override { return engine_->is_connected(); }
  bool is_stopped() override { return engine_->is_stopped(); }
  // No route gives an empty result. A route's rt is passed on unchanged, negative values included;
  // peer_list shows both the missing and the negative case as pending.
  std::optional<std::int64_t> route_rt(std::uint32_t ip) override {
    auto route = engine_->route(wexo::Ipv4(ip));
    if (!route) return std::nullopt;
    return route->rt;
  }
  void stop() override { engine_->stop(); }
  bool wait_stop(std::chrono::milliseconds limit) override { return engine_->wait_stop(limit); }

 private:
  std::shared_ptr<wexo::WexoEngine> engine_;
};

// --- configuration ----------------------------------------------------------------------------

struct WexoConfig : EngineConfig {
  // Carries the engine's own configuration behind the opaque EngineConfig base, so callers can
  // hold it between make_config and start without seeing engine types.
  explicit WexoConfig(wexo::Config c) : config(std::move(c)) {}
  wexo::Config config;
};

// The match is exact and case-sensitive: "ipv4-udp" is found, while "IPv4-UDP" or an empty text
// gives an error that names the text.
Result<wexo::PunchModel> punch_model_of(const std::string& t) {
  static const std::map<std::string, wexo::PunchModel> kModels = {
      {"all", wexo::PunchModel::All},          {"ipv4", wexo::PunchModel::IPv4},
      {"ipv6", wexo::PunchModel::IPv6},        {"ipv4-tcp", wexo::PunchModel::IPv4Tcp},
      {"ipv4-udp", wexo::PunchModel::IPv4Udp}, {"ipv6-tcp", wexo::PunchModel::IPv6Tcp},
      {"ipv6-udp", wexo::PunchModel::IPv6Udp},
  };
  if (auto it = kModels.find(t); it != kModels.end()) return it->second;
  return fail("unknown punch model " + t);
}

Result<wexo::UseChannelType> channel_type_of(const std::string& t) {
  if (t == "relay") return wexo::UseChannelType::Relay;
  if (t == "p2p") return wexo::UseChannelType::P2p;
  if (t == "all") return wexo::UseChannelType::All;
  return fail("unknown channel type " + t);
}

Result<wexo::Compressor> compressor_of(const std::string& t) {
  if (t == "lz4") return wexo::Compressor::Lz4;
  if (t == "none") return wexo::Compressor::None;
  return fail("unknown compressor " + t);
}

// The engine's error with its causes as the client's chain, outermost first.
Error engine_error(const wexo::Error& e) {
  // Without causes the message stands alone. The code below relies on this return, because it
  // reads causes.back() and computes size() - 1 on an unsigned value.
  if (e.causes.empty()) return Error(e.message);
  Error out(e.causes.back());
  // Builds the chain from the innermost cause outwards. With message m and causes a, b, c it
  // starts from c, the loop wraps b and then a around it, and the last line puts m outermost. The
  // test runs before the decrement, so the index goes 1, 0 and stops without wrapping below zero.
  for (auto i = e.causes.size() - 1; i-- > 0;) out = std::move(out).context(e.causes[i]);
  return std::move(out).context(e.message);
}

// A configuration passed to start must come from this backend's make_config, since start casts it
// to WexoConfig without a check.
class WexoBackend : public EngineBackend {
 public:
  // Turns the client's textual settings into engine values. The four texts that name a choice are
  // resolved first, and the first unknown one ends the call before any engine configuration is
  // built.
  Result<std::shared_ptr<const EngineConfig>> make_config(const EngineSettings& s) override {
    auto cipher = wexo::cipher_model_from_display(s.cipher_model);
    if (!cipher) return fail("unknown cipher " + s.cipher_model);
    auto punch = punch_model_of(s.punch_model);
    if (!punch) return fail(punch.error());
    auto channel = channel_type_of(s.use_channel_type);
    if (!channel) return fail(channel.error());
    auto compressor = compressor_of(s.compressor);
    if (!compressor) return fail(compressor.error());

    wexo::ConfigParams p;
    p.tap = s.tap;
    p.token = s.token;
    p.device_id = s.device_id;
    p.client_version = s.client_version;
    p.name = s.name;
    p.server_address = s.server_address_str;
    p.name_servers = s.name_servers;
    p.stun_server = s.stun_server;
    p.password = s.password;
    p.server_encrypt = s.server_encrypt;
    p.cipher_model = *cipher;
    p.finger = s.finger;
    p.punch_model = *punch;
    p.first_latency = s.first_latency;
    p.device_name = s.device_name;
    p.use_channel_type = *channel;
    p.packet_delay = s.packet_delay;
    p.compressor = *compressor;
    p.enable_traffic = s.enable_traffic;
    p.allow_wire_guard = s.allow_wire_guard;
    // The engine's constructor can still refuse values that passed the lookups above. Its error is
    // converted with its causes, so the caller can add its own context around the full chain.
    auto config = wexo::engine_config_new(std::move(p));
    if (!config) return fail(engine_error(config.error()));
    return std::make_shared<const WexoConfig>(std::move(*config));
  }

  Result<std::shared_ptr<EngineHandle>> start(const EngineConfig& config,
                                              std::shared_ptr<EngineEvents> events) override {
    // The reference points into the caller's configuration object, which therefore has to live
    // until engine_new has returned.
    const auto& c = static_cast<const WexoConfig&>(config).config;
    static std::once_flag hooks_installed;
    // The hooks are process-wide, so the first start installs them before it creates an engine and
    // later starts skip the step. Starts that overlap wait here until the installation has
    // finished.
    std::call_once(hooks_installed, platform::install_net_hooks);
    // Each engine gets its own callback and device slot, so reports and adapters of two instances
    // do not mix. The factory is shared by the engines of this backend.
    auto engine = wexo::engine_new(c, std::make_shared<ForwardingCallback>(std::move(events)),
                                   std::make_shared<wexo::TunDeviceSlot>(), tun_factory_);
    if (!engine) return fail(engine_error(engine.error()));
    // From here the engine is owned through the handle, so a caller that simply drops the result
    // also stops the engine.
    return std::shared_ptr<EngineHandle>(std::make_shared<WexoHandle>(std::move(*engine)));
  }

 private:
  std::shared_ptr<wexo::TunDeviceFactory> tun_factory_ = platform::linux_tun_factory();
};

}  // namespace

EngineErrorReport engine_error_report(const wexo::ErrorInfo& info) {
  std::optional<std::string> source;
  // Keeps the top message of the source error and leaves its causes out; without a source the
  // field stays empty and the text form omits it.
  if (info.source) source = info.source->message;
  return {kind_of(info.code), info.msg, std::move(source)};
}

std::shared_ptr<EngineBackend> wexo_engine_backend() {
  return std::make_shared<WexoBackend>();
}

}  // namespace zul
