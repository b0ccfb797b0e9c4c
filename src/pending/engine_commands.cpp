#include "src/command_bodies.h"

namespace zul {

Result<ConnectServerResult> connect_to_server(AppState&, ConnectServerRequest) {
  return fail(not_built("connect_to_server"));
}
Result<StartWexoResult> start_wexo(AppState&, StartWexoRequest) {
  return fail(not_built("start_wexo"));
}
Result<CommandResult> stop_wexo(AppState&) {
  return fail(not_built("stop_wexo"));
}
Result<KillAllResult> kill_all_wexo(AppState&) {
  return fail(not_built("kill_all_wexo"));
}
Result<WexoInfo> get_wexo_info(AppState&) {
  return fail(not_built("get_wexo_info"));
}
Result<AppRuntimeState> get_app_runtime_state(AppState& state) {
  // Until the engine is wired in there is nothing to refresh: the record is the answer.
  return state.runtime_state.snapshot();
}

}  // namespace zul
