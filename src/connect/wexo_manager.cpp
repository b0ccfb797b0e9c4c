// The engine manager: start, bounded start wait, stop, the per-instance state loop, and the
// engine's start configuration.
#include "src/connect/wexo_manager.h"

#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "src/core/command_args.h"
#include "src/core/log.h"
#include "src/core/runtime.h"

namespace zul {

// --- start configuration ----------------------------------------------------------------------

// Used only by the engine's peer-to-peer discovery, which relay mode never starts.
const std::vector<std::string> kStunServers = {
    "stun.cloudflare.com",
    "stun.l.google.com",
    "stun1.l.google.com",
    "stun.nextcloud.com",
};

// Combines the request's values with the fixed choices of this client. The fixed texts must be
// ones the backend's lookups know, such as "relay", "all" and "lz4"; otherwise make_config refuses
// every start.
EngineSettings engine_settings_for(const StartWexoRequest& request,
                                   const std::string& machine_code) {
  EngineSettings s;
  s.tap = false;
  s.token = request.token;
  s.device_id = machine_code;
  s.client_version = kClientVersion;
  s.name = request.device_name;
  s.server_address_str = "tcp://" + request.server_ip + ":" + std::to_string(request.server_port);
  s.stun_server = kStunServers;
  s.password = request.password;
  s.server_encrypt = true;
  s.cipher_model = "chacha20_poly1305";
  s.finger = false;
  s.punch_model = "all";
  s.first_latency = false;
  s.device_name = kAdapterName;
  s.use_channel_type = "relay";
  s.packet_delay = 0;
  s.compressor = "lz4";
  s.enable_traffic = false;
  s.allow_wire_guard = false;
  return s;
}

// Returns one line for the user, or nothing when no condition applies. With the fixed cipher of
// engine_settings_for, only a missing or an empty password can lead to a notice.
std::optional<std::string> weak_configuration_notice(const EngineSettings& settings) {
  const auto& model = settings.cipher_model;
  std::vector<std::string> weak;
  // A missing password means no encryption whatever the cipher says. It differs from an empty one,
  // which is handled in the last branch.
  if (!settings.password || model == "none") {
    weak.emplace_back("节点间流量未加密");
  } else if (model == "xor") {
    weak.emplace_back("节点间流量只做 XOR 混淆，不算加密");
  } else {
    if (settings.password->empty()) weak.emplace_back("网络密码为空，任何人都能算出密钥");
    if (model == "chacha20" && !settings.finger)
      weak.emplace_back("chacha20 未启用 Finger，数据包无人校验，可被篡改");
  }
  if (weak.empty()) return std::nullopt;
  std::string line = "安全提示：";
  // The separator goes before each item except the first, so a single item has none.
  for (std::size_t i = 0; i < weak.size(); ++i) line += (i ? "；" : "") + weak[i];
  return line;
}

Result<std::shared_ptr<const EngineConfig>> build_engine_config(EngineBackend& backend,
                                                                const StartWexoRequest& request,
                                                                const std::string& machine_code) {
  auto config = backend.make_config(engine_settings_for(request, machine_code));
  if (!config) return fail(std::move(config.error()).context("内核启动：构建连接配置失败"));
  return config;
}

// --- state loop -------------------------------------------------------------------------------

// The per-instance task that keeps the page and the runtime record informed. It holds its own
// handles of the state and the engine until it ends or is aborted.
class StateLoop : public std::enable_shared_from_this<StateLoop> {
 public:
  // Creates the loop inside a shared_ptr because its handlers call shared_from_this. The first
  // pass is posted, so the caller does not wait for it and it runs on the strand like the later
  // ones.
  static std::shared_ptr<StateLoop> spawn(std::shared_ptr<EngineSessionState> state,
                                          std::shared_ptr<EngineHandle> engine,
                                          std::chrono::milliseconds period) {
    auto loop =
        std::shared_ptr<StateLoop>(new StateLoop(std::move(state), std::move(engine), period));
    boost::asio::post(loop->strand_, [loop] { loop->on_state_due(); });
    return loop;
  }

  void abort() {
    // Returns at once; the loop ends when the strand reaches this handler. The handles are dropped
    // before the timer is cancelled, so a timer handler that was already queued finds no state and
    // returns.
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->end();
      self->timer_.cancel();
    });
  }

 private:
  StateLoop(std::shared_ptr<EngineSessionState> state, std::shared_ptr<EngineHandle> engine,
            std::chrono::milliseconds period)
      : strand_(boost::asio::make_strand(Runtime::get().io())),
        timer_(strand_),
        state_(std::move(state)),
        engine_(std::move(engine)),
        period_(period) {}

  void on_state_due() {
    if (!state_) return;
    // Emitting comes before the end check, so the final stopped state still reaches the page. The
    // next wait starts after the work, so passes lie at least one period apart.
    emit_engine_state(*state_);
    if (state_->stopped.load() || engine_->is_stopped()) return end();
    timer_.expires_after(period_);
    // The handler owns the loop while it waits, so the loop lives on without its creator. A
    // cancelled wait arrives with an error code and starts no further pass.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->on_state_due();
    });
  }

  // Breaks the loop's hold on the engine. If this was the last handle, releasing it also stops the
  // engine.
  void end() {
    state_.reset();
    engine_.reset();
  }

  // Everything below is touched only on the strand.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  // Bound to the strand, so its handlers do not overlap with a posted abort.
  boost::asio::steady_timer timer_;
  std::shared_ptr<EngineSessionState> state_;
  std::shared_ptr<EngineHandle> engine_;
  std::chrono::milliseconds period_;
};

// --- manager ----------------------------------------------------------------------------------

struct WexoManager::Session {
  std::optional<std::string> server_name;
  std::shared_ptr<EngineHandle> engine;
  std::shared_ptr<EngineSessionState> state;
  std::shared_ptr<StateLoop> broadcast_task;
  // What the instance was started for.
  std::optional<StartWexoRequest> request;

  void abort_task() const {
    if (broadcast_task) broadcast_task->abort();
  }
};

// Three cells with a lock each. The app handle and runtime link are kept for the next start, which
// copies them into its new state; setting them does not touch an instance that is already running.
struct WexoManager::Cells {
  Locked<std::optional<Session>> session;
  Locked<AppHandlePtr> app;
  Locked<std::optional<RuntimeStateStore>> runtime;
};

WexoManager::WexoManager() : WexoManager(wexo_engine_backend()) {}

WexoManager::WexoManager(std::shared_ptr<EngineBackend> backend, ManagerTimings timings)
    : backend_(std::move(backend)), timings_(timings), cells_(std::make_shared<Cells>()) {}

WexoManager::~WexoManager() {
  // Without the abort, the loop's own handle would keep the engine alive after the manager has
  // gone.
  if (auto session = cells_->session.exchange(std::nullopt)) session->abort_task();
}

void WexoManager::set_app_handle(AppHandlePtr app) {
  cells_->app.set(std::move(app));
}

void WexoManager::link_runtime_state(RuntimeStateStore store) {
  cells_->runtime.set(std::move(store));
}

namespace {

StartKernelOutcome start_failed(std::string error) {
  return {false, std::nullopt, std::move(error), std::nullopt};
}

}  // namespace

Result<std::shared_ptr<EngineHandle>> WexoManager::spawn_engine_blocking(
    const std::shared_ptr<const EngineConfig>& config,
    const std::shared_ptr<EngineSessionState>& state) {
  // Both fields stay empty if the task ended without storing anything, which is reported as an
  // abnormal end.
  struct Outcome {
    std::optional<Result<std::shared_ptr<EngineHandle>>> result;
    std::optional<std::string> abnormal;
  };
  // Shared with the task, because the task may still write its result after this call has timed
  // out and returned.
  auto outcome = std::make_shared<Locked<Outcome>>();
  auto done = Runtime::get().spawn_blocking([backend = backend_, config, state, outcome] {
    // Exceptions are turned into text here, so that a failing backend becomes an error result for
    // the caller.
    try {
      auto callback = std::make_shared<SessionCallback>(state);
      auto r = backend->start(*config, std::move(callback));
      outcome->with([&](Outcome& o) { o.result = std::move(r); });
    } catch (const std::exception& e) {
      outcome->with([&](Outcome& o) { o.abnormal = e.what(); });
    } catch (...) {
      outcome->with([&](Outcome& o) { o.abnormal = "unknown exception"; });
    }
  });
  constexpr const char* kWaitFailed = "内核启动：等待内核启动任务失败";
  if (done.wait_for(timings_.construct_limit) != std::future_status::ready) {
    // A late engine is released by the task itself, which stops it.
    return fail(Error("engine construction did not end in time").context(kWaitFailed));
  }
  // Failures come in two layers: a task that did not finish normally, and a backend that ran and
  // returned an error. Each gets its own context text.
  auto o = outcome->exchange(Outcome{});
  if (!o.result)
    return fail(Error(o.abnormal.value_or("task ended abnormally")).context(kWaitFailed));
  if (!*o.result) return fail(std::move(o.result->error()).context("内核启动：创建 WEXO 实例失败"));
  return std::move(**o.result);
}

// Stops the engine on a blocking thread and waits for a limited time. The task takes over the
// handle passed in, so after a timeout here it goes on stopping and releasing by itself.
Status WexoManager::stop_engine_blocking(std::shared_ptr<EngineHandle> engine) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto done = Runtime::get().spawn_blocking(
      [engine = std::move(engine), limit = timings_.stop_wait, finished]() mutable {
        engine->stop();
        (void)engine->wait_stop(limit);
        // The handle is released inside the task and before the flag is set, so success means that
        // this reference is already gone.
        engine.reset();
        finished->store(true);
      });
  // The margin makes this wait longer than the engine's own one, so an engine that uses up its
  // whole limit still leaves time for the task to finish.
  if (done.wait_for(timings_.stop_wait + timings_.stop_task_margin) != std::future_status::ready) {
    return fail("engine stop did not end in time");
  }
  // The flag stays false if the task left through an exception, which the future's ready state
  // alone would not show.
  if (!finished->load()) return fail("stop task ended abnormally");
  return {};
}

// Blocks the calling thread through the whole start: check the slot, build the configuration,
// construct the engine, store the session, then poll until it connects, fails or reaches the
// deadline.
StartKernelOutcome WexoManager::start_kernel(const StartWexoRequest& request,
                                             const std::string& machine_code) {
  bool live = cells_->session.with([](std::optional<Session>& s) {
    if (!s) return false;
    // A session that ended (the engine stopped, or refuses its server for good) is replaced.
    if (!s->engine->is_stopped() && !s->state->stopped.load()) return true;
    s->abort_task();
    s.reset();
    return false;
  });
  if (live) return start_failed(kEngineAlreadyRunning);

  auto config = build_engine_config(*backend_, request, machine_code);
  if (!config) return start_failed(config.error().message());
  const auto settings = engine_settings_for(request, machine_code);
  auto notice = weak_configuration_notice(settings);
  if (notice) {
    log::target("zul_client_lib::wexo_manager")
        ->warn("{}（加密方式 {}，finger {}）", *notice, settings.cipher_model, settings.finger);
  }

  // A fresh state for each start keeps late reports of an earlier instance out of this one.
  auto state = std::make_shared<EngineSessionState>();
  // The links go in before construction, because callbacks may fire during it and already need
  // somewhere to send their snapshots.
  if (auto app = cells_->app.get()) set_state_app_handle(*state, std::move(app));
  if (auto link = cells_->runtime.get()) set_state_runtime_link(*state, std::move(link));

  auto built = spawn_engine_blocking(*config, state);
  if (!built) return start_failed(built.error().message());
  auto engine = std::move(*built);
  // Callbacks that ran during construction saw no engine. The emit that follows brings the page up
  // to date now that there is one.
  set_state_engine(*state, engine);
  emit_engine_state(*state);

  auto loop = StateLoop::spawn(state, engine, timings_.state_period);
  // Two starts may overlap: the later one to finish its construction yields to a live instance
  // that was stored meanwhile, so there is never more than one.
  bool displaced = cells_->session.with([&](std::optional<Session>& s) {
    if (s && !s->engine->is_stopped() && !s->state->stopped.load()) return true;
    if (s) s->abort_task();
    s = Session{std::nullopt, engine, state, loop, request};
    return false;
  });
  if (displaced) {
    // The loop holds its own engine handle, so it has to end as well before the displaced engine
    // can be fully released.
    loop->abort();
    (void)stop_engine_blocking(std::move(engine));
    return start_failed(kEngineAlreadyRunning);
  }

  // Stops this start's own instance: a stop or a newer start may have taken the slot meanwhile.
  auto stop_own = [&] {
    auto mine = cells_->session.with([&](std::optional<Session>& s) -> std::optional<Session> {
      // The state pointer tells whether the slot still holds this very instance. Comparing
      // requests would not do, since two starts may carry equal ones.
      if (!s || s->state != state) return std::nullopt;
      // The session is taken out under the lock and stopped after the lock is released, so other
      // calls do not wait for the engine to end.
      return std::exchange(s, std::nullopt);
    });
    if (!mine) return;
    if (stop_engine_blocking(std::move(mine->engine))) mine->abort_task();
  };

  // Counted from the end of construction, so the whole call can take the construction limit plus
  // this deadline, and the time to stop on top.
  const auto deadline = std::chrono::steady_clock::now() + timings_.start_deadline;
  for (;;) {
    // Tested first, so an instance that connected between two polls counts as started even if an
    // error was recorded before.
    if (state->connected.load()) {
      auto ip =
          current_virtual_ip(*state, engine).value_or(dotted_ipv4(engine->current_virtual_ip()));
      emit_engine_state(*state);
      return {true, std::move(ip), std::nullopt, std::move(notice)};
    }
    if (auto error = state->connect_error.get()) {
      stop_own();
      return start_failed(std::move(*error));
    }
    if (state->stopped.load() || engine->is_stopped()) {
      // Read before stop_own, because stopping can bring further reports that replace the text.
      auto text = state->last_error.get().value_or(kEngineStopped);
      stop_own();
      return start_failed(std::move(text));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_own();
      return start_failed(kEngineStartTimeout);
    }
    std::this_thread::sleep_for(timings_.poll);
  }
}

// Waits for an instance already started for an equal request. An empty result means there is none
// to wait for; a failed outcome means there was one but it ended or did not connect in time.
std::optional<StartKernelOutcome> WexoManager::await_same_kernel(const StartWexoRequest& request,
                                                                 std::chrono::milliseconds limit) {
  // Takes a copy and leaves the session in its slot, so a stop from another thread still works
  // during the wait and is noticed by the slot check below.
  auto held = cells_->session.with([&](std::optional<Session>& s) -> std::optional<Session> {
    if (!s || s->request != request || s->engine->is_stopped() || s->state->stopped.load())
      return std::nullopt;
    return *s;
  });
  if (!held) return std::nullopt;
  const auto& state = held->state;
  const auto& engine = held->engine;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asks for the connection as it is now. The connected flag that start_kernel polls would stay
    // true after a drop.
    if (engine->is_connected()) {
      auto ip =
          current_virtual_ip(*state, engine).value_or(dotted_ipv4(engine->current_virtual_ip()));
      emit_engine_state(*state);
      // Warned at this instance's start already.
      return StartKernelOutcome{true, std::move(ip), std::nullopt,
                                weak_configuration_notice(engine_settings_for(request, {}))};
    }
    // Stopped meanwhile (the page's final disconnect, or a stop command): nothing to keep.
    const bool still_held =
        cells_->session.with([&](std::optional<Session>& s) { return s && s->state == state; });
    if (!still_held || state->stopped.load() || engine->is_stopped())
      return start_failed(state->last_error.get().value_or(kEngineStopped));
    // Unlike the deadline in start_kernel, this one leaves the instance running, and the engine
    // may still connect later.
    if (std::chrono::steady_clock::now() >= deadline) return start_failed(kEngineStartTimeout);
    std::this_thread::sleep_for(timings_.poll);
  }
}

Result<StopKernelOutcome> WexoManager::stop_kernel() {
  // Emptying the slot first means that of two stops at once, one gets the session and the other
  // reports that nothing is running, which counts as a success.
  auto session = cells_->session.exchange(std::nullopt);
  if (!session) return StopKernelOutcome{kNoRunningEngine, false};
  auto stopped = stop_engine_blocking(std::move(session->engine));
  // The session is out of the slot either way; its state loop must not outlive it.
  session->abort_task();
  if (!stopped) return fail(std::move(stopped.error()).context("内核停止：停止内核任务失败"));
  return StopKernelOutcome{std::nullopt, true};
}

// Puts both results of stop_kernel into one record: an error becomes a failed step with its
// message, and an empty slot a successful step that stopped nothing.
StopStepResult WexoManager::stop_kernel_step() {
  auto r = stop_kernel();
  if (!r) return {false, false, r.error().message()};
  return {true, r->stopped, std::nullopt};
}

WexoInfo WexoManager::query_engine_info() {
  return cells_->session.with([](std::optional<Session>& s) {
    if (!s) return WexoInfo{false, "disconnected", {}, std::nullopt, kNoRunningEngine};
    // The session holds a strong handle, so the engine cannot count as released here; an end shows
    // through the stopped flag or the engine itself.
    auto info = build_wexo_info(*s->state, EngineRef{s->engine, false});
    // The snapshot is already a copy, so this query still returns the reason for the end. The next
    // one finds an empty slot and says that no engine is running.
    if (!info.success && info.status == "disconnected") {
      // Releasing the session releases the engine, which stops it.
      s->abort_task();
      s.reset();
    }
    return info;
  });
}

// The name belongs to the current session and goes away with it, so it has to be set again after
// each start.
CommandResult WexoManager::set_session_server_name(std::string name) {
  return cells_->session.with([&](std::optional<Session>& s) {
    if (!s) return CommandResult::failure(kNoRunningEngine);
    s->server_name = std::move(name);
    return CommandResult::ok();
  });
}

// An empty result covers both no session and a session that has not been given a name yet.
std::optional<std::string> WexoManager::session_server_name() const {
  return cells_->session.with(
      [](const std::optional<Session>& s) { return s ? s->server_name : std::nullopt; });
}

}  // namespace zul
