// The service catalogue of the connected node, refreshed into the runtime record; the proxy then
// checks that its chosen outlet is still offered.
#include "src/config/json_text.h"
#include "src/config/server.h"
#include "src/config/service_catalog.h"
#include "src/core/app_state.h"
#include "src/core/command_bodies.h"
#include "src/proxy/proxy.h"

namespace zul {
namespace {

// Turns a failure into an ordinary result with success false, so the caller gets the error text
// inside the value and not as a failed Result. The same text goes into the runtime record. This
// path neither clears the recorded services nor runs the outlet check.
ServiceCatalogResult refresh_failure(AppState& state, const Error& error) {
  ServiceCatalogResult result;
  result.success = false;
  result.error = error.message();
  state.runtime_state.set_service_catalog_error(error.message());
  return result;
}

}  // namespace

Result<ServiceCatalogResult> refresh_service_catalog(AppState& state) {
  ServiceCatalogResult result;
  result.success = true;
  // Without a connection the stored node is dropped as well. The catalogue is cleared before the
  // snapshot is taken, so the proxy checks its outlet against the emptied record. The result still
  // counts as a success, with no services.
  if (!state.runtime_state.snapshot().is_connected) {
    state.connected_server->set(std::nullopt);
    state.runtime_state.clear_service_catalog();
    state.proxy_manager->check_selected_outlet(state.runtime_state.snapshot());
    return result;
  }
  auto node = connected_server_snapshot(state);
  if (!node) {
    state.runtime_state.clear_service_catalog();
    state.proxy_manager->check_selected_outlet(state.runtime_state.snapshot());
    return result;
  }
  const std::string url =
      "http://" + node->server_ip + ":" + std::to_string(node->server_api_port) + "/api/services";
  auto ex = http::perform(state.service_center_client->http(), http::Method::Get, url,
                          {{"X-ZUL-Server-Token", node->token},
                           {"X-ZUL-Server-Password", node->password},
                           {"X-ZUL-Client-Version", kClientVersion},
                           {"X-ZUL-Client-Kind", kClientKind},
                           {"X-ZUL-WEXO-Version", kWexoVersion}},
                          std::nullopt);
  // The outcome is tested before the status, because a reply that broke off while its body was
  // read can still carry status 200.
  if (ex.outcome == http::Exchange::Outcome::SendFailed) {
    return refresh_failure(state, classify_service_center_error(std::move(ex.error))
                                      .context("服务中心：向 Tarnwick 请求服务列表失败"));
  }
  if (ex.outcome == http::Exchange::Outcome::ReadFailed) {
    return refresh_failure(
        state, Error(ex.error.text).context("服务中心：读取 Tarnwick 服务列表响应失败"));
  }
  if (ex.status < 200 || ex.status > 299) {
    return refresh_failure(state, Error("服务中心：Tarnwick 返回 HTTP " +
                                        std::to_string(ex.status) + "，无法刷新服务列表"));
  }
  auto envelope =
      context_error(deserialize_service_catalog_envelope(json_text::utf8_lossy(ex.body)),
                    "服务中心：Tarnwick 返回的服务列表格式错误");
  if (!envelope) return refresh_failure(state, envelope.error());
  // One timestamp serves both the record and the result, so the two agree.
  const std::int64_t updated_at = now_millis();
  // The record must be filled before the next statement moves the services out of the envelope.
  state.runtime_state.set_service_catalog(envelope->services, updated_at);
  result.services = std::move(envelope->services);
  result.updated_at = updated_at;
  state.proxy_manager->check_selected_outlet(state.runtime_state.snapshot());
  return result;
}

}  // namespace zul
