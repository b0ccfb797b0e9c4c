/*
 * Talks to the configuration server and provides the bodies of the IPC commands built on it.
 * Requests go through send_config_server_request, which adds the headers, makes a token when a
 * machine code is given, and turns the exchange into JSON or a worded error. The config_* commands
 * return the reply whole and, where it holds something worth keeping, copy that part into
 * state.runtime_state. workflow_fetch_config goes further and opens the sealed configuration, for
 * which it needs the server's time.
 */
#include "src/config/server.h"

#include <cstdlib>

#include "src/config/json_text.h"
#include "src/config/machine_code.h"
#include "src/config/machine_token.h"
#include "src/config/node_config.h"
#include "src/config/replies.h"
#include "src/core/app_state.h"
#include "src/core/command_bodies.h"
#include "src/core/json_limits.h"

namespace zul {
namespace {

// Deployments point the client at their own server with ZUL_SERVER_URL; the README documents it.
constexpr const char* kDefaultConfigServerUrl = "https://config.quorvane.invalid";

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  // The comparison is case-sensitive: the words must be in lower case, as both callers pass text
  // through ascii_lower.
  for (const char* w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<const ConfigServerClient> config_server_client_new() {
  std::string base = kDefaultConfigServerUrl;
  // Being set is what counts: an empty ZUL_SERVER_URL still takes precedence over VITE_SERVER_URL
  // and the default.
  if (const char* v = std::getenv("ZUL_SERVER_URL")) {
    base = v;
  } else if (const char* v2 = std::getenv("VITE_SERVER_URL")) {
    base = v2;
  }
  return std::make_shared<const ConfigServerClient>(std::move(base));
}

std::shared_ptr<const ServiceCenterClient> service_center_client_new() {
  return std::make_shared<const ServiceCenterClient>();
}

// The order of tests sets the message. The timeout flag comes first, then causes found in the
// text, and error.connect after them, because a certificate or lookup failure that also sets this
// flag would otherwise be shown as a plain connection failure.
Error classify_config_server_error(http::TransportError error) {
  if (error.timeout) return Error("配置服务器：请求超时，请检查网络连接后重试");
  const std::string text = json_text::ascii_lower(error.text);
  if (contains_any(text, {"certificate", "tls", "ssl"})) {
    return Error("配置服务器：TLS 证书校验失败，请检查服务器证书或系统时间");
  }
  if (contains_any(
          text, {"dns", "failed to lookup address", "no such host", "name or service not known"})) {
    return Error("配置服务器：无法解析服务器地址，请检查网络 DNS 或服务器地址");
  }
  if (contains_any(text, {"connection refused", "actively refused"})) {
    return Error("配置服务器：服务器拒绝连接，请确认配置服务正在运行");
  }
  if (error.connect) return Error("配置服务器：无法连接到服务器，请检查网络或服务状态");
  return Error("配置服务器：请求失败，请检查网络后重试");
}

Error classify_service_center_error(http::TransportError error) {
  if (error.timeout) return Error("服务中心：请求 Tarnwick 超时");
  const std::string text = json_text::ascii_lower(error.text);
  if (contains_any(text, {"connection refused", "actively refused"})) {
    return Error("服务中心：Tarnwick 拒绝服务列表连接，请确认节点服务正在运行");
  }
  // Tested before the lookup words, unlike in classify_config_server_error: a lookup failure with
  // the connect flag set gets the connection message here.
  if (error.connect) return Error("服务中心：无法连接 Tarnwick 服务列表接口，请检查节点网络状态");
  if (contains_any(
          text, {"dns", "failed to lookup address", "no such host", "name or service not known"})) {
    return Error("服务中心：无法解析 Tarnwick 服务列表地址，请检查节点地址配置");
  }
  return Error("服务中心：刷新服务列表失败，请稍后重试");
}

Error config_server_read_error(const http::TransportError& error, std::string_view path) {
  return Error(error.text).context("配置服务器：读取接口 " + std::string(path) + " 响应失败");
}

Error config_server_reply_error(const std::string& parse_error, std::string_view body,
                                long status) {
  const std::string code = http::status_text(status);
  // A body of nothing but white space counts as empty, so a lone line break is reported as an
  // empty reply and not as unrecognised data.
  if (json_text::trim_unicode(body).empty()) {
    return Error(parse_error).context("配置服务器：接口返回空响应（HTTP " + code + "）");
  }
  return Error(parse_error).context("配置服务器：接口返回了无法识别的数据（HTTP " + code + "）");
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so "é" in UTF-8 becomes "%C3%A9" and "a/b" becomes "a%2Fb", which keeps an id
  // within one path segment. The unsigned type matters: with a signed char, bytes above 127 would
  // give a negative index into kHex.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<Json> send_config_server_request(const ConfigServerClient& client, http::Method method,
                                        std::string_view path,
                                        const std::optional<std::string>& machine_code,
                                        const std::optional<Json>& body) {
  // Paths here begin with a slash, so those at the end of the base are dropped to avoid a doubled
  // one.
  std::string base = client.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + std::string(path);

  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-ZUL-Client-Version", kClientVersion}, {"X-ZUL-Client-Kind", kClientKind}};
  if (machine_code) {
    // Made anew for each request, since the token carries the current time. A failure ends the
    // call before anything is sent.
    auto token = make_machine_token(*machine_code);
    if (!token) return fail(token.error());
    headers.emplace_back(kMachineTokenHeader, std::move(*token));
  }
  std::optional<std::string> payload;
  if (body) {
    // With the replace handler, invalid UTF-8 in a device name is written as U+FFFD; the library's
    // default handler would throw out of this function.
    payload = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    headers.emplace_back("Content-Type", "application/json");
  }

  auto ex = http::perform(client.http(), method, url, headers, payload);
  // Comes before the outcome is judged, so the failure returns below pass through it as well.
  for (auto& h : headers) {
    if (h.first == kMachineTokenHeader) crypto::wipe(h.second);
  }
  if (ex.outcome == http::Exchange::Outcome::SendFailed) {
    return fail(classify_config_server_error(std::move(ex.error))
                    .context("配置服务器：请求接口 " + std::string(path) + " 失败"));
  }
  if (ex.outcome == http::Exchange::Outcome::ReadFailed) {
    return fail(config_server_read_error(ex.error, path));
  }
  const std::string text = json_text::utf8_lossy(ex.body);
  // Has to precede the parse and the conversion to Json: copying a nested value recurses level by
  // level, and very deep text could exhaust the stack.
  if (json_nests_deeper_than(text)) {
    return fail(config_server_reply_error(std::string(kJsonTooDeepText), text, ex.status));
  }
  nlohmann::json parsed;
  try {
    // The plain (key-sorted) form holds each key once, the last occurrence winning.
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(config_server_reply_error(e.what(), text, ex.status));
  }
  // Converting from the key-sorted form hands the keys on in ascending order, which decides the
  // error read_record reports first.
  Json value(parsed);
  // The status is judged after the parse, so a 502 with an HTML page is reported as unrecognised
  // data, while a JSON error body has its "message" shown. A 2xx reply is returned whatever its
  // "code" says; judging that is left to the callers.
  if (ex.status >= 200 && ex.status <= 299) return value;
  std::string message = "配置服务器返回了错误响应";
  if (value.is_object()) {
    auto it = value.find("message");
    if (it != value.end() && it->is_string()) message = it->get<std::string>();
  }
  return fail("配置服务器：" + message + "（HTTP " + std::to_string(ex.status) + "）");
}

Result<Json> fetch_server_config(const ConfigServerClient& client, std::string_view server_id,
                                 const std::optional<std::string>& machine_code) {
  return send_config_server_request(client, http::Method::Get,
                                    "/config/" + percent_encode(server_id), machine_code,
                                    std::nullopt);
}

Result<std::int64_t> fetch_server_time(const AppState& state, const std::string& machine_code) {
  auto reply = send_config_server_request(*state.config_server_client, http::Method::Get, "/time",
                                          machine_code, std::nullopt);
  if (!reply) return fail(reply.error());
  return parse_server_time_envelope(*reply);
}

// The machine code serves twice, in the request's token and in the key that opens the reply, so
// both must name the same device. server_time_ms has to lie in the window the server sealed with;
// fetch_server_time supplies such a time.
Result<ServerConfig> workflow_fetch_config(const ConfigServerClient& client,
                                           const std::string& machine_code,
                                           std::string_view server_id,
                                           std::int64_t server_time_ms) {
  auto reply = fetch_server_config(client, server_id, machine_code);
  if (!reply) return fail(reply.error());
  auto data = parse_encrypted_config_envelope(*reply);
  if (!data) return fail(data.error());
  return decrypt_node_config(machine_code, server_time_ms, data->encrypted_config, data->auth_tag);
}

std::optional<ConnectedServerConfig> connected_server_snapshot(const AppState& state) {
  return state.connected_server->get();
}

std::int64_t now_millis() {
  return unix_millis_now();
}

// ---- IPC command bodies ----

namespace {

Result<Json> request_with_code(AppState& state, http::Method method, const std::string& path,
                               const std::optional<Json>& body) {
  // Without a machine code nothing is sent, and the caller gets that error unchanged.
  auto code = machine_code_task(state);
  if (!code) return fail(code.error());
  return send_config_server_request(*state.config_server_client, method, path, *code, body);
}

}  // namespace

Result<std::string> get_machine_code(AppState& state) {
  return machine_code_task(state);
}

Result<Json> config_get_config(AppState& state, std::string server_id) {
  auto code = machine_code_task(state);
  if (!code) return fail(code.error());
  return fetch_server_config(*state.config_server_client, server_id, *code);
}

Result<Json> config_get_server_time(AppState& state) {
  return request_with_code(state, http::Method::Get, "/time", std::nullopt);
}

Result<Json> config_get_all_configs(AppState& state) {
  // Taken before sending and handed to set_servers with the list, so it reflects the order in
  // which calls began, not the order in which replies arrived.
  const auto request = state.runtime_state.next_servers_request();
  auto reply = request_with_code(state, http::Method::Get, "/configs", std::nullopt);
  if (!reply) return reply;
  if (auto list = parse_all_configs_reply(*reply))
    state.runtime_state.set_servers(std::move(*list), request);
  return reply;
}

Result<Json> config_have_device_name(AppState& state, std::string device_name) {
  // Sent without a machine code, so this request has no token header.
  return send_config_server_request(*state.config_server_client, http::Method::Get,
                                    "/have-device-name/" + percent_encode(device_name),
                                    std::nullopt, std::nullopt);
}

Result<Json> config_bind_machine_code(AppState& state, std::string device_name) {
  Json body = Json::object();
  body["device_name"] = device_name;
  auto reply = request_with_code(state, http::Method::Post, "/bind-machine-code", body);
  // A 2xx reply may still carry another code, so success is tested on the envelope too. Otherwise
  // the stored name stays as it was and the page still gets the reply.
  if (reply && reply_code_is_success(*reply)) state.runtime_state.set_device_name(device_name);
  return reply;
}

Result<Json> config_update_device_name(AppState& state, std::string new_name) {
  Json body = Json::object();
  body["new_device_name"] = new_name;
  auto reply = request_with_code(state, http::Method::Put, "/update-device-name", body);
  // Stores the name that was sent, not one read back from the reply, as
  // config_get_machine_code_detail does.
  if (reply && reply_code_is_success(*reply)) state.runtime_state.set_device_name(new_name);
  return reply;
}

Result<Json> config_get_latest_version(AppState& state, std::optional<std::string> platform) {
  // Encoding keeps the platform a single query value: "a&b" is sent as "a%26b" and cannot start a
  // second parameter.
  const std::string path =
      "/latest-version?platform=" + percent_encode(platform.value_or("windows"));
  auto reply = request_with_code(state, http::Method::Get, path, std::nullopt);
  if (!reply) return reply;
  if (auto latest = parse_latest_version_reply(*reply)) {
    state.runtime_state.set_latest_client_version(std::move(*latest));
  }
  return reply;
}

Result<Json> config_get_machine_code_detail(AppState& state) {
  auto reply = request_with_code(state, http::Method::Get, "/machine-code-detail", std::nullopt);
  if (!reply) return reply;
  // A reply without a name in text form leaves the stored one untouched and is still returned as a
  // success.
  if (auto name = parse_machine_code_detail_reply(*reply)) {
    state.runtime_state.set_device_name(std::move(*name));
  }
  return reply;
}

}  // namespace zul
