/*
 * Runs one version check from request to recorded outcome. run_update_check derives the machine
 * token, sends a GET to the configuration server, has read_latest take the version and address out
 * of the JSON, and compares that version with the running one. Every failure returns before the
 * update state and its runtime mirror are written, so an offer found earlier survives a failed
 * check.
 */
#include "src/update/check.h"

#include "src/config/http_client.h"
#include "src/config/machine_code.h"
#include "src/config/machine_token.h"
#include "src/config/server.h"
#include "src/core/app_state.h"
#include "src/update/update.h"

namespace zul {
namespace {

UpdateCheckResult failure(std::string error) {
  return UpdateCheckResult{false,        false,        kClientVersion,
                           std::nullopt, std::nullopt, std::move(error)};
}

// The offered version and address, or the text naming what the reply lacks.
Result<std::pair<std::string, std::string>> read_latest(const std::string& body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value and must be tested
  // for before anything else is read.
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded()) return fail("更新检查：无法解析最新版本响应");
  if (!reply.is_object() || !reply.contains("data")) return fail("更新检查：响应缺少 data 字段");
  const Json& data = reply["data"];
  auto text = [&](const char* key) -> std::optional<std::string> {
    // A "data" that is null, a list or a string passes the check above, so it is caught here and
    // reported as a missing latest_version.
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto latest = text("latest_version");
  if (!latest) return fail("更新检查：响应缺少 latest_version 字段");
  auto url = text("download_url");
  if (!url) return fail("更新检查：响应缺少 download_url 字段");
  return std::pair{std::move(*latest), std::move(*url)};
}

}  // namespace

UpdateCheckResult run_update_check(AppState& state, const UpdateCheckOptions& options) {
  auto code = machine_code_task(state);
  if (!code) return failure(code.error().message());

  std::string base = state.config_server_client ? state.config_server_client->base_url() : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/latest-version?platform=" + kUpdatePlatform;

  // A client of its own: no user-agent, one limit for the whole exchange.
  http::ClientSettings settings;
  settings.user_agent.clear();
  settings.total_timeout = options.total_timeout;
  settings.connect_timeout = options.total_timeout;

  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-ZUL-Client-Version", kClientVersion}, {"X-ZUL-Client-Kind", kClientKind}};
  auto token = make_machine_token(*code);
  if (!token) return failure(token.error().message());
  headers.emplace_back(kMachineTokenHeader, std::move(*token));

  auto ex = http::perform(settings, http::Method::Get, url, headers, std::nullopt);
  // The order decides the text: no reply at all comes first, then a 4xx or 5xx status even if its
  // body could not be read, and only then a body that failed on its own.
  if (ex.outcome == http::Exchange::Outcome::SendFailed) {
    return failure("更新检查：请求最新版本失败");
  }
  if (ex.status >= 400 && ex.status <= 599) return failure("更新检查：最新版本请求返回失败");
  if (ex.outcome != http::Exchange::Outcome::Ok) return failure("更新检查：无法解析最新版本响应");
  auto latest = read_latest(ex.body);
  if (!latest) return failure(latest.error().message());
  auto& [latest_version, download_url] = *latest;

  std::optional<UpdateInfo> newer;
  // Only a strictly higher version counts as an offer. An equal or older one leaves newer empty,
  // and that empty value is still passed on to both records below.
  if (compare_versions(kClientVersion, latest_version) == std::strong_ordering::less) {
    newer = UpdateInfo{kClientVersion, latest_version, download_url};
  }
  state.update_state->with([&](UpdateState& s) { apply_check_outcome(s, newer); });
  // After the update lock is released.
  std::optional<LatestClientVersion> mirrored;
  if (newer) mirrored = LatestClientVersion{latest_version, download_url};
  state.runtime_state.set_latest_client_version(std::move(mirrored));

  if (!newer)
    return UpdateCheckResult{true, false, kClientVersion, std::nullopt, std::nullopt, std::nullopt};
  return UpdateCheckResult{true, true, kClientVersion, latest_version, download_url, std::nullopt};
}

}  // namespace zul
