// The proxy's IPC command bodies.
#include "src/core/command_bodies.h"
#include "src/proxy/config.h"
#include "src/proxy/outlet_test.h"
#include "src/proxy/proxy.h"

namespace zul {

// The manager receives a snapshot of the runtime state, not the AppState itself.
Result<CommandResult> start_proxy(AppState& state) {
  return state.proxy_manager->start_proxy(state.runtime_state.snapshot());
}

Result<CommandResult> stop_proxy(AppState& state) {
  return state.proxy_manager->disable_proxy();
}

// The three arguments select the overload that does the test; the probe options are built anew for
// each call.
Result<OutletTestResult> test_proxy_outlet(AppState& state, std::string outlet_id) {
  return test_proxy_outlet(state.runtime_state.snapshot(), outlet_id,
                           outlet_probe_options_from_env());
}

// Missing or unreadable settings yield a normalized default, not an error.
Result<ProxyConfig> get_proxy_config(AppState& state) {
  return load_proxy_config(state.settings);
}

// Calls the SettingsStore overload; a refused configuration arrives as a failed CommandResult
// inside a successful Result.
Result<CommandResult> save_proxy_config(AppState& state, ProxyConfig config) {
  return save_proxy_config(state.settings, std::move(config));
}

Result<Json> get_proxy_runtime_state(AppState& state) {
  return state.proxy_manager->snapshot().to_json();
}

}  // namespace zul
