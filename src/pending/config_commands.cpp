/*
 * Answers each configuration command with a not_built error that carries the command's own name.
 * The parameters are unnamed, so neither the state nor an argument is read, and nothing is
 * fetched, bound or stored.
 */
#include "src/command_bodies.h"

namespace zul {

Result<std::string> get_machine_code(AppState&) {
  return fail(not_built("get_machine_code"));
}
Result<Json> config_get_config(AppState&, std::string) {
  return fail(not_built("config_get_config"));
}
Result<Json> config_get_server_time(AppState&) {
  return fail(not_built("config_get_server_time"));
}
Result<Json> config_get_all_configs(AppState&) {
  return fail(not_built("config_get_all_configs"));
}
Result<Json> config_have_device_name(AppState&, std::string) {
  return fail(not_built("config_have_device_name"));
}
Result<Json> config_bind_machine_code(AppState&, std::string) {
  return fail(not_built("config_bind_machine_code"));
}
Result<Json> config_update_device_name(AppState&, std::string) {
  return fail(not_built("config_update_device_name"));
}
Result<Json> config_get_latest_version(AppState&, std::optional<std::string>) {
  return fail(not_built("config_get_latest_version"));
}
Result<Json> config_get_machine_code_detail(AppState&) {
  return fail(not_built("config_get_machine_code_detail"));
}
// fail() converts to the Result type of the function it returns from, so this typed result takes
// the same path as the Json ones.
Result<ServiceCatalogResult> refresh_service_catalog(AppState&) {
  return fail(not_built("refresh_service_catalog"));
}

}  // namespace zul
