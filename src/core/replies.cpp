/*
 * Builds the JSON replies of the commands, one key at a time on an ordered object, so statement
 * order is key order. Two helpers decide how an absent optional looks: put_opt leaves the key out,
 * put_or_null writes null. Nested records are converted by their own to_json before they are
 * added.
 */
#include "src/core/replies.h"

namespace zul {
namespace {

// For keys whose absence itself tells the reader that there is no value.
template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// For keys the reader can expect in every reply: a ping of 12 gives "ping":12, an absent one
// "ping":null.
template <class T>
void put_or_null(Json& j, const char* key, const std::optional<T>& v) {
  j[key] = v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json CommandResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  put_opt(j, "error", error);
  return j;
}

Json ConnectServerResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["previousConnectionStopped"] = previous_connection_stopped;
  put_opt(j, "serverId", server_id);
  put_opt(j, "serverName", server_name);
  put_opt(j, "ip", ip);
  put_opt(j, "error", error);
  return j;
}

Json StartWexoResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  put_opt(j, "ip", ip);
  put_opt(j, "error", error);
  return j;
}

Json KillAllResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["killed"] = killed;
  put_opt(j, "error", error);
  return j;
}

Json PingResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  put_or_null(j, "ping", ping);
  put_opt(j, "error", error);
  // A reader has to take a missing key as false, as no false is ever written.
  if (timeout) j["timeout"] = true;
  return j;
}

Json SpeedTestEntry::to_json() const {
  Json j = Json::object();
  j["serverId"] = server_id;
  put_or_null(j, "ping", ping);
  put_opt(j, "error", error);
  if (timeout) j["timeout"] = true;
  return j;
}

Json SpeedTestResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  // An explicit array, so that a test without entries gives [] and not null.
  Json list = Json::array();
  for (const auto& r : results) list.push_back(r.to_json());
  j["results"] = std::move(list);
  // The counts are copied from the record, not derived from the list, so whoever fills the record
  // keeps the two in agreement.
  j["totalServers"] = total_servers;
  j["successCount"] = success_count;
  j["timeoutCount"] = timeout_count;
  j["failCount"] = fail_count;
  put_opt(j, "error", error);
  return j;
}

Json ServiceCatalogResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  Json list = Json::array();
  for (const auto& s : services) list.push_back(s.to_json());
  j["services"] = std::move(list);
  put_opt(j, "updatedAt", updated_at);
  put_opt(j, "error", error);
  return j;
}

Json OutletTestResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  // The outlet is a record with its own to_json, which settles its keys; without one the key is
  // left out.
  if (outlet) j["outlet"] = outlet->to_json();
  put_opt(j, "error", error);
  return j;
}

Json UpdateCheckResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["updateAvailable"] = update_available;
  put_opt(j, "currentVersion", current_version);
  put_opt(j, "latestVersion", latest_version);
  put_opt(j, "downloadUrl", download_url);
  put_opt(j, "error", error);
  return j;
}

Json UpdateStatusResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["updateAvailable"] = update_available;
  if (update_info) j["updateInfo"] = update_info->to_json();
  // error and installFailure are independent of each other: a reply may carry both, one or
  // neither.
  put_opt(j, "error", error);
  put_opt(j, "installFailure", install_failure);
  if (system_package) j["systemPackage"] = true;
  return j;
}

}  // namespace zul
