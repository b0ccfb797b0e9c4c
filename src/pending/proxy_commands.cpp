/*
 * Answers the proxy commands with a not_built error that carries the command's name. The
 * parameters are unnamed, so no proxy is started or stopped and no configuration is read or saved.
 */
#include "src/core/command_bodies.h"

namespace zul {

Result<CommandResult> start_proxy(AppState&) {
  return fail(not_built("start_proxy"));
}
Result<CommandResult> stop_proxy(AppState&) {
  return fail(not_built("stop_proxy"));
}
Result<OutletTestResult> test_proxy_outlet(AppState&, std::string) {
  return fail(not_built("test_proxy_outlet"));
}
Result<ProxyConfig> get_proxy_config(AppState&) {
  return fail(not_built("get_proxy_config"));
}
Result<CommandResult> save_proxy_config(AppState&, ProxyConfig) {
  return fail(not_built("save_proxy_config"));
}
Result<Json> get_proxy_runtime_state(AppState&) {
  return fail(not_built("get_proxy_runtime_state"));
}

}  // namespace zul
