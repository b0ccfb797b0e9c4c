#include "src/connect/client_workflow.h"

#include <fmt/format.h>

#include "src/connect/wexo_manager.h"
#include "src/core/command_bodies.h"
#include "src/core/log.h"
#include "src/proxy/proxy.h"

namespace zul {
namespace {

auto logger() {
  return log::target("zul_client_lib::client_workflow");
}

// As long as a start waits for its engine to connect.
constexpr std::chrono::milliseconds kKeptEngineWait{15000};

// How the log writes an optional text.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : "None";
}

bool is_live(const WexoInfo& info) {
  return info.success && info.status != "disconnected";
}

// After an engine instance is gone: the proxy off, the node forgotten, and for the stop
// commands the runtime record marked disconnected.
void clean_up_after_engine(AppState& state, bool mark) {
  state.proxy_manager->disable_proxy();
  clear_connected_server(state);
  if (mark) state.runtime_state.mark_disconnected();
}

// Looks the node up by the keys in order; the first key that yields a configuration wins.
Result<ServerConfig> look_up_node(AppState& state, NodeDirectory& directory,
                                  const std::vector<LookupKey>& keys, std::int64_t server_time,
                                  const std::string& machine_code) {
  std::optional<Error> remembered;
  for (const auto& key : keys) {
    if (key.kind == LookupKind::ById) {
      return connect_by_id_error(directory.fetch_config(state, key.text, server_time, machine_code),
                                 key.text);
    }
    const auto& name = key.text;
    auto found = [&]() -> Result<ServerSummary> {
      auto list = directory.list_nodes(state, machine_code);
      if (!list) return fail(std::move(list.error()));
      auto hit = find_server_by_name(*list, name);
      if (!hit) return fail(fmt::format("连接节点：未找到名称为 {} 的节点", name));
      return std::move(*hit);
    }();
    if (!found) {
      logger()->warn("按节点名称 {} 查找在线节点失败，将尝试使用请求中的节点 ID：{}", name,
                     found.error().chain());
      remembered = std::move(found.error())
                       .context(fmt::format("连接节点：无法按节点名称查找在线节点 {}", name));
      continue;
    }
    auto config = directory.fetch_config(state, found->server_id, server_time, machine_code);
    if (config) return config;
    logger()->warn("按节点名称 {} 加载配置失败（节点 ID: {}），将尝试使用请求中的节点 ID：{}", name,
                   found->server_id, config.error().chain());
    remembered = std::move(config.error())
                     .context(fmt::format("连接节点：按节点名称 {} 加载配置失败（节点 ID: {}）",
                                          name, found->server_id));
  }
  if (remembered) return fail(std::move(*remembered));
  return fail(kMissingNodeTarget);
}

// The held configuration when it is the node the request names (by name, or by ID when no
// name is given); any other node is looked up on the server as usual.
std::optional<ServerConfig> held_config_for(AppState& state, const ConnectServerRequest& request) {
  auto held = state.held_node->get();
  if (!held) return std::nullopt;
  if (request.server_name && !trim_white(*request.server_name).empty()) {
    if (trim_white(*request.server_name) == trim_white(held->server_name)) return held;
    return std::nullopt;
  }
  if (request.server_id && trim_white(*request.server_id) == held->server_id) return held;
  return std::nullopt;
}

}  // namespace

std::vector<LookupKey> build_node_lookup_keys(const ConnectServerRequest& request) {
  std::vector<LookupKey> keys;
  auto add = [&](LookupKind kind, const std::optional<std::string>& field) {
    if (!field) return;
    auto trimmed = trim_white(*field);
    if (!trimmed.empty()) keys.push_back({kind, std::string(trimmed)});
  };
  add(LookupKind::ByName, request.server_name);
  add(LookupKind::ById, request.server_id);
  return keys;
}

std::optional<ServerSummary> find_server_by_name(const std::vector<ServerSummary>& list,
                                                 std::string_view name) {
  auto wanted = trim_white(name);
  std::optional<ServerSummary> pick;
  for (const auto& entry : list) {
    if (trim_white(entry.server_name) != wanted) continue;
    bool keep = pick && pick->last_updated &&
                (!entry.last_updated || *entry.last_updated < *pick->last_updated);
    if (!keep) pick = entry;
  }
  return pick;
}

Result<ServerConfig> connect_by_id_error(Result<ServerConfig> fetched, const std::string& id) {
  if (!fetched) {
    return fail(
        std::move(fetched.error()).context(fmt::format("连接节点：按节点 ID {} 加载配置失败", id)));
  }
  return fetched;
}

void clear_connected_server(AppState& state) {
  state.connected_server->set(std::nullopt);
}

Result<ConnectServerResult> connect_to_server_with(AppState& state, ConnectServerRequest request,
                                                   NodeDirectory& directory) {
  auto& manager = *state.engine_manager;
  auto before = manager.query_engine_info();
  bool was_running = before.status == "connecting" || before.status == "connected";

  auto machine_code = directory.machine_code(state);
  if (!machine_code) return fail(std::move(machine_code.error()));
  auto keys = build_node_lookup_keys(request);
  if (keys.empty()) return fail(kMissingNodeTarget);
  std::optional<ServerConfig> config;
  if (request.use_held_config) {
    config = held_config_for(state, request);
    if (config)
      logger()->info("使用已保存的节点配置重新连接 {}，无需配置服务器", config->server_name);
  }
  if (!config) {
    auto server_time = directory.server_time(state, *machine_code);
    if (!server_time) return fail(std::move(server_time.error()));
    auto fetched = look_up_node(state, directory, keys, *server_time, *machine_code);
    if (!fetched) return fail(std::move(fetched.error()));
    config = std::move(*fetched);
  }

  StartWexoRequest start{config->token, request.device_name, config->server_ip, config->server_port,
                         config->password};
  // An engine for this very node that is still retrying is kept: replacing it would lose the
  // connection it is about to get back, and a start fails while the node is still away. The
  // wait is the start's own bound; the caller that gave up earlier stops the engine itself.
  std::optional<StartKernelOutcome> kept;
  if (before.status == "connecting") {
    kept = manager.await_same_kernel(start, kKeptEngineWait);
    if (kept) logger()->info("同一节点的内核仍在重连，已保留并等待其恢复：{}", kept->success);
  }
  bool previous_stopped = false;
  StartKernelOutcome outcome;
  if (kept) {
    outcome = std::move(*kept);
  } else {
    state.proxy_manager->disable_proxy();
    auto step = manager.stop_kernel_step();
    if (!step.success) {
      logger()->warn("连接前清理上一次内核会话不完整：{}", optional_text(step.error));
    }
    previous_stopped = was_running && step.success;
    outcome = manager.start_kernel(start, *machine_code);
  }

  if (outcome.success) {
    state.connected_server->set(*config);
    state.held_node->set(*config);
    (void)manager.set_session_server_name(config->server_name);
    state.runtime_state.set_connected(config->server_id, config->server_name, outcome.ip,
                                      outcome.notice);
    if (auto r = state.settings.set("lastConnectedServerId", Json(config->server_id)); !r) {
      logger()->warn("保存上次连接节点 ID 失败：{}", r.error().chain());
    }
    if (auto r = state.settings.set("lastConnectedServerName", Json(config->server_name)); !r) {
      logger()->warn("保存上次连接节点名称失败：{}", r.error().chain());
    }
  } else if (!kept) {
    // A kept engine that has not healed yet stays, and with it the node it serves.
    clear_connected_server(state);
    if (previous_stopped) state.runtime_state.mark_disconnected();
  }
  return ConnectServerResult{outcome.success,     previous_stopped, config->server_id,
                             config->server_name, outcome.ip,       outcome.error};
}

Result<ConnectServerResult> connect_to_server(AppState& state, ConnectServerRequest request) {
  return connect_to_server_with(state, std::move(request), *config_server_directory());
}

// --- engine commands --------------------------------------------------------------------------

Result<StartWexoResult> start_wexo_with(AppState& state, StartWexoRequest request,
                                        NodeDirectory& directory) {
  auto machine_code = directory.machine_code(state);
  if (!machine_code) return StartWexoResult{false, std::nullopt, machine_code.error().message()};
  auto outcome = state.engine_manager->start_kernel(request, *machine_code);
  return StartWexoResult{outcome.success, outcome.ip, outcome.error};
}

Result<StartWexoResult> start_wexo(AppState& state, StartWexoRequest request) {
  return start_wexo_with(state, std::move(request), *config_server_directory());
}

Result<CommandResult> stop_wexo(AppState& state) {
  auto r = state.engine_manager->stop_kernel();
  auto outcome = r ? *r : StopKernelOutcome{r.error().message(), false};
  // A stop that ran out of time has still taken the session out: the node and the runtime
  // record must not go on saying "connected" for a session nobody holds.
  if (outcome.stopped || !r) clean_up_after_engine(state, true);
  return CommandResult{outcome.stopped, outcome.message};
}

Result<KillAllResult> kill_all_wexo(AppState& state) {
  auto step = state.engine_manager->stop_kernel_step();
  // As for stop_wexo: a failed step has taken the session out all the same.
  if ((step.success && step.killed) || !step.success) clean_up_after_engine(state, true);
  return KillAllResult{step.success, step.killed, step.error};
}

namespace {

WexoInfo refresh_engine_state(AppState& state) {
  auto info = state.engine_manager->query_engine_info();
  state.runtime_state.apply_engine_state(info);
  if (!is_live(info)) clean_up_after_engine(state, false);
  return info;
}

}  // namespace

Result<WexoInfo> get_wexo_info(AppState& state) {
  return refresh_engine_state(state);
}

Result<AppRuntimeState> get_app_runtime_state(AppState& state) {
  (void)refresh_engine_state(state);
  return state.runtime_state.snapshot();
}

}  // namespace zul
