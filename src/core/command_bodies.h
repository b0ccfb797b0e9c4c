// The bodies of the IPC commands, one group per area. The dispatch (src/app/command_table.cpp)
// reads the arguments and turns each result into the reply: a value resolves the call, an error
// rejects it with its outermost message. Bodies that "never reject" simply never return an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/core/app_state.h"
#include "src/core/command_args.h"
#include "src/core/replies.h"

namespace zul {

// Configuration server and device identity.
Result<std::string> get_machine_code(AppState& state);
Result<Json> config_get_config(AppState& state, std::string server_id);
Result<Json> config_get_server_time(AppState& state);
Result<Json> config_get_all_configs(AppState& state);
Result<Json> config_have_device_name(AppState& state, std::string device_name);
Result<Json> config_bind_machine_code(AppState& state, std::string device_name);
Result<Json> config_update_device_name(AppState& state, std::string new_name);
Result<Json> config_get_latest_version(AppState& state, std::optional<std::string> platform);
Result<Json> config_get_machine_code_detail(AppState& state);
Result<ServiceCatalogResult> refresh_service_catalog(AppState& state);

// Node connection and the engine.
Result<ConnectServerResult> connect_to_server(AppState& state, ConnectServerRequest request);
Result<StartWexoResult> start_wexo(AppState& state, StartWexoRequest request);
Result<CommandResult> stop_wexo(AppState& state);
Result<KillAllResult> kill_all_wexo(AppState& state);
Result<WexoInfo> get_wexo_info(AppState& state);
Result<AppRuntimeState> get_app_runtime_state(AppState& state);

// Latency tests and peer messages.
Result<PingResult> ping_server(std::string server_ip);
Result<SpeedTestResult> speed_test_servers(AppState& state, SpeedTestRequest request);
Result<CommandResult> send_tap(TapRequest request);
Result<CommandResult> send_private_message(PrivateMessageRequest request);

// Local proxy.
Result<CommandResult> start_proxy(AppState& state);
Result<CommandResult> stop_proxy(AppState& state);
Result<OutletTestResult> test_proxy_outlet(AppState& state, std::string outlet_id);
Result<ProxyConfig> get_proxy_config(AppState& state);
Result<CommandResult> save_proxy_config(AppState& state, ProxyConfig config);
Result<Json> get_proxy_runtime_state(AppState& state);

// Self-update.
Result<UpdateCheckResult> check_for_updates(const AppHandlePtr& app, AppState& state);
Result<CommandResult> download_update(const AppHandlePtr& app, AppState& state);
Result<CommandResult> install_update(const AppHandlePtr& app, AppState& state);

// Window and system commands (src/app/window_commands.cpp) and the shell's own.
Result<CommandResult> app_exit(const AppHandlePtr& app, AppState& state);
Result<CommandResult> close_window(const AppHandlePtr& app, AppState& state);
Result<CommandResult> open_external(const Json& url);
// The addresses open_external would hand to the opener, or the text it fails with (a transport
// that opens them itself, the browser page, asks the same rules).
Result<std::vector<std::string>> external_targets(const Json& url);
Result<UpdateStatusResult> get_update_status(AppState& state);
Result<CommandResult> set_connected_server_name(AppState& state, std::string server_name);
Result<bool> check_admin_privilege();
Result<CommandResult> show_notification(const AppHandlePtr& app, std::string title,
                                        std::string body);
Result<CommandResult> set_manual_disconnect(AppState& state, bool value);
Result<CommandResult> set_has_tried_auto_connect_on_startup(AppState& state, bool value);
Result<Json> store_get(AppState& state, const std::string& key);
Result<CommandResult> store_set_command(AppState& state, const std::string& key, Json value);

}  // namespace zul
