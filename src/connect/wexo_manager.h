// The engine manager: the one engine instance the client runs at a time, its session records,
// the callback through which the engine reports, the state snapshot the page sees and the
// start configuration.
//
// The engine is reached only through the small interface below (EngineBackend, EngineHandle,
// EngineEvents); engine_adapter.cpp binds it to the wexo engine, and tests put a scripted engine
// behind it.
//
// Ownership: the session, the state loop, a start wait and a running stop hold the engine
// handle; the engine holds the callback, the callback holds the session state, and the session
// state refers to the engine only weakly. So nothing holds the engine in a cycle, and releasing
// the session (with its loop) stops the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app_handle.h"
#include "src/core/error.h"
#include "src/core/locked.h"
#include "src/core/records.h"
#include "src/core/replies.h"
#include "src/core/runtime_state.h"

namespace zul {

struct StartWexoRequest;

inline constexpr const char* kNoRunningEngine = "没有正在运行的内核";
inline constexpr const char* kEngineAlreadyRunning = "已有内核正在运行";
inline constexpr const char* kEngineStopped = "内核已停止";
inline constexpr const char* kEngineStartTimeout = "内核连接服务器超时";
inline constexpr const char* kServerKeyChangedText =
    "节点密钥已变化，已拒绝连接：请确认节点可信后重新连接";
inline constexpr const char* kWexoStateEvent = "wexo-state-updated";
// The virtual adapter's name: the product title (fits the 15-byte interface-name limit).
inline constexpr const char* kAdapterName = "Quorvane";

// ---------------------------------------------------------------------------------------------
// What the client sees of the engine.

// IPv4 addresses are host-order numbers whose most significant byte is the first octet.
std::string dotted_ipv4(std::uint32_t address);
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

enum class EngineErrorKind {
  TokenError,
  Disconnect,
  AddressExhausted,
  IpAlreadyExists,
  InvalidIp,
  LocalIpExists,
  FailedToCrateDevice,
  Warn,
  Unknown,
  ServerKeyChanged,
};
const char* to_string(EngineErrorKind kind);

// An error the engine reports: its kind, its message and the text of the underlying error.
struct EngineErrorReport {
  EngineErrorKind code = EngineErrorKind::Unknown;
  std::optional<std::string> msg;
  std::optional<std::string> source;
  // "ErrorType={} " then ",msg={} " and ",source={} " for the parts present.
  std::string text() const;
};

struct TunReport {
  std::string name;
  std::string version;
  std::string text() const;  // "name={} ,version={}"
};

struct ConnectReport {
  std::uint64_t count = 0;
  std::string address;
  std::string text() const;  // "count={} ,address={}"
};

struct HandshakeReport {
  std::optional<std::string> finger;
  std::string version;
  std::string text() const;  // "finger={} ,server version={}" or "no_secret server version={}"
};

struct RegisterReport {
  std::uint32_t virtual_ip = 0;
  std::uint32_t virtual_netmask = 0;
  std::uint32_t virtual_gateway = 0;
};

// The reports of one engine instance, called on the engine's own threads.
class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  virtual void success() = 0;
  virtual void create_tun(const TunReport& info) = 0;
  virtual void connect(const ConnectReport& info) = 0;
  virtual bool handshake(const HandshakeReport& info) = 0;
  virtual bool register_device(const RegisterReport& info) = 0;
  virtual void error(const EngineErrorReport& info) = 0;
  virtual void stop() = 0;
  virtual void peer_client_list(std::size_t count) = 0;
};

// One peer of the engine's device list.
struct EnginePeer {
  std::string name;
  std::string client_version;
  std::uint32_t virtual_ip = 0;
  bool online = false;
};

// A running engine instance. Releasing the last handle stops it.
class EngineHandle {
 public:
  virtual ~EngineHandle() = default;
  // The own virtual address; 0 before registration.
  virtual std::uint32_t current_virtual_ip() = 0;
  virtual std::vector<EnginePeer> device_list() = 0;
  virtual bool is_connected() = 0;
  virtual bool is_stopped() = 0;
  // Round-trip time (ms) of the best route to a peer; none without a route.
  virtual std::optional<std::int64_t> route_rt(std::uint32_t virtual_ip) = 0;
  // Asks every part to stop; returns at once.
  virtual void stop() = 0;
  // True when every part finished within the limit. Blocking.
  virtual bool wait_stop(std::chrono::milliseconds limit) = 0;
};

// The values the client gives the engine's configuration constructor, in its parameter order.
// Everything not listed keeps its off or empty value.
struct EngineSettings {
  bool tap = false;
  std::string token;
  std::string device_id;
  std::string client_version;
  std::string name;
  std::string server_address_str;
  std::vector<std::string> name_servers;
  std::vector<std::string> stun_server;
  std::optional<std::string> password;
  bool server_encrypt = true;
  std::string cipher_model;  // text form of the engine's cipher enumeration
  bool finger = false;
  std::string punch_model;
  bool first_latency = false;
  std::optional<std::string> device_name;
  std::string use_channel_type;
  std::uint32_t packet_delay = 0;
  std::string compressor;
  bool enable_traffic = false;
  bool allow_wire_guard = false;
};

// The engine's own configuration record, as its constructor built it.
class EngineConfig {
 public:
  virtual ~EngineConfig() = default;
};

class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  // The engine's configuration constructor: validates and resolves the server address.
  virtual Result<std::shared_ptr<const EngineConfig>> make_config(
      const EngineSettings& settings) = 0;
  // The engine's constructor. Blocking (sockets, threads, first attempt to reach the server).
  virtual Result<std::shared_ptr<EngineHandle>> start(const EngineConfig& config,
                                                      std::shared_ptr<EngineEvents> events) = 0;
};

// The wexo engine behind the interface (engine_adapter.cpp).
std::shared_ptr<EngineBackend> wexo_engine_backend();

// ---------------------------------------------------------------------------------------------
// Start configuration.

// Public STUN servers, host names without a port, in a fixed order.
extern const std::vector<std::string> kStunServers;

EngineSettings engine_settings_for(const StartWexoRequest& request,
                                   const std::string& machine_code);
// One line for the page and the log when the settings leave the peer traffic weakly protected:
// no encryption ("none", or no password at all), XOR, a present but empty password (its key is
// SHA-256 of nothing, which anyone can compute), or plain chacha20 without a finger (nothing
// checks its packets). Nothing otherwise.
std::optional<std::string> weak_configuration_notice(const EngineSettings& settings);
// The engine configuration; "内核启动：构建连接配置失败" over the constructor's error.
Result<std::shared_ptr<const EngineConfig>> build_engine_config(EngineBackend& backend,
                                                                const StartWexoRequest& request,
                                                                const std::string& machine_code);

// ---------------------------------------------------------------------------------------------
// Session records.

// Shared by the session, the callback given to the engine, the state loop and a start wait.
// Each optional field sits behind its own lock; the flags are atomic.
struct EngineSessionState {
  Locked<std::optional<std::string>> current_ip;
  Locked<std::optional<std::string>> last_error;
  Locked<std::optional<std::string>> connect_error;
  Locked<AppHandlePtr> app_handle;
  // Weak: the engine holds this state through its callback. Absent until construction ended.
  Locked<std::optional<std::weak_ptr<EngineHandle>>> engine;
  Locked<std::optional<WexoInfo>> last_snapshot;
  Locked<std::optional<RuntimeStateStore>> runtime_link;
  std::atomic<bool> connected{false};
  std::atomic<bool> stopped{false};
};

void set_state_app_handle(EngineSessionState& state, AppHandlePtr app);
void set_state_runtime_link(EngineSessionState& state, std::optional<RuntimeStateStore> link);
void set_state_engine(EngineSessionState& state, const std::shared_ptr<EngineHandle>& engine);

// ---------------------------------------------------------------------------------------------
// Callback and error mapping.

struct MappedEngineError {
  std::string text;
  bool ends_start = false;  // the kind makes a start hopeless
  // The kind makes the running session hopeless too: it ends, connected or not.
  bool ends_session = false;
};
MappedEngineError map_engine_error(const EngineErrorReport& info);

// The text that ends a start still waiting for its first success, or none when the start goes
// on waiting: the definitive kinds of the error table, and a connect attempt refused by the server
// or unable to reach it. A plain drop or any other failure leaves the start to its deadline.
std::optional<std::string> start_failure_text(const EngineErrorReport& info,
                                              const MappedEngineError& mapped);

// The callback of one instance: records what the engine reports in the session state.
class SessionCallback : public EngineEvents {
 public:
  explicit SessionCallback(std::shared_ptr<EngineSessionState> state) : state_(std::move(state)) {}
  void success() override;
  void create_tun(const TunReport& info) override;
  void connect(const ConnectReport& info) override;
  bool handshake(const HandshakeReport& info) override;
  bool register_device(const RegisterReport& info) override;
  void error(const EngineErrorReport& info) override;
  void stop() override;
  void peer_client_list(std::size_t count) override;

 private:
  std::shared_ptr<EngineSessionState> state_;
};

// ---------------------------------------------------------------------------------------------
// Snapshot and state event.

inline constexpr const char* kVersionFloor = "0.4.6-beta";
inline constexpr const char* kOlderVersion = "<0.4.6-beta";
inline constexpr const char* kLatencyPending = "检测中";
inline constexpr std::string_view kServiceDevicePrefix = "[Service]";

// Unicode white space trimmed at both ends.
std::string_view trim_white(std::string_view text);

struct PeerVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  int rank = 0;
  auto operator<=>(const PeerVersion&) const = default;
};
std::optional<PeerVersion> parse_peer_version(std::string_view text);
int prerelease_rank(std::optional<std::string_view> tag);
// The version text shown for a peer: its own, or "<0.4.6-beta" when older or unreadable.
std::string display_version(std::string_view text);
bool peer_devices_eq(const std::vector<PeerDevice>& a, const std::vector<PeerDevice>& b);
// The listed peers: online, not the own address, no service devices; sorted by name then ip.
std::vector<PeerDevice> peer_list(EngineHandle& engine, std::optional<std::string> own_ip);

std::optional<std::string> current_virtual_ip(const EngineSessionState& state,
                                              const std::shared_ptr<EngineHandle>& engine);
// The engine handle of the state, and whether the engine it named is gone.
struct EngineRef {
  std::shared_ptr<EngineHandle> engine;
  bool released = false;
};
EngineRef state_engine(const EngineSessionState& state);
WexoInfo build_wexo_info(const EngineSessionState& state, const EngineRef& engine);
// Snapshot, mirror into the runtime record, and the event when the snapshot changed.
void emit_engine_state(EngineSessionState& state);

// ---------------------------------------------------------------------------------------------
// The manager.

struct StartKernelOutcome {
  bool success = false;
  std::optional<std::string> ip;
  std::optional<std::string> error;
  // On success: weak_configuration_notice of the instance's settings.
  std::optional<std::string> notice;
};

struct StopKernelOutcome {
  std::optional<std::string> message;
  bool stopped = false;
};

struct StopStepResult {
  bool success = false;
  bool killed = false;
  std::optional<std::string> error;
};

struct ManagerTimings {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds start_deadline{15000};
  std::chrono::milliseconds stop_wait{5000};
  std::chrono::milliseconds state_period{2000};
  // Bounds on the waits for the blocking pool (construction, stop) beyond the engine's own.
  std::chrono::milliseconds construct_limit{30000};
  std::chrono::milliseconds stop_task_margin{5000};
};

class StateLoop;

class WexoManager {
 public:
  // The wexo engine.
  WexoManager();
  explicit WexoManager(std::shared_ptr<EngineBackend> backend, ManagerTimings timings = {});
  ~WexoManager();

  void set_app_handle(AppHandlePtr app);
  void link_runtime_state(RuntimeStateStore store);

  // Starts one instance and waits (bounded) until it registered, failed or timed out.
  StartKernelOutcome start_kernel(const StartWexoRequest& request, const std::string& machine_code);
  // When the held instance was started for this very request and is still alive, keeps it and
  // waits up to `limit` for it to be connected: success with its address, or the failure that
  // ended the wait (the instance is left running on a time-out). None when no such instance is
  // held. A reconnect to the same node so never replaces an engine that is about to heal.
  std::optional<StartKernelOutcome> await_same_kernel(const StartWexoRequest& request,
                                                      std::chrono::milliseconds limit);
  // Takes the held session out and stops its engine; waits a bounded time.
  Result<StopKernelOutcome> stop_kernel();
  StopStepResult stop_kernel_step();

  // The snapshot of the held instance; removes an instance that has died.
  WexoInfo query_engine_info();
  // Replaces the node name of the held session; "没有正在运行的内核" without one.
  CommandResult set_session_server_name(std::string name);
  std::optional<std::string> session_server_name() const;

 private:
  struct Session;
  struct Cells;
  Result<std::shared_ptr<EngineHandle>> spawn_engine_blocking(
      const std::shared_ptr<const EngineConfig>& config,
      const std::shared_ptr<EngineSessionState>& state);
  Status stop_engine_blocking(std::shared_ptr<EngineHandle> engine);

  std::shared_ptr<EngineBackend> backend_;
  ManagerTimings timings_;
  std::shared_ptr<Cells> cells_;
};

}  // namespace zul
