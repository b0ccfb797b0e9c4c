// Reply records of the IPC commands. Each begins with `success`; a failure travels in `error`
// while the call itself resolves. Keys are written in declaration order, compactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/core/records.h"

namespace zul {

struct CommandResult {
  bool success = false;
  std::optional<std::string> error;  // left out when absent
  static CommandResult ok() { return {true, std::nullopt}; }
  static CommandResult failure(std::string e) { return {false, std::move(e)}; }
  bool operator==(const CommandResult&) const = default;
  Json to_json() const;
};

struct ConnectServerResult {
  bool success = false;
  bool previous_connection_stopped = false;
  std::optional<std::string> server_id;
  std::optional<std::string> server_name;
  std::optional<std::string> ip;
  std::optional<std::string> error;
  Json to_json() const;
};

struct StartWexoResult {
  bool success = false;
  std::optional<std::string> ip;
  std::optional<std::string> error;
  Json to_json() const;
};

struct KillAllResult {
  bool success = false;
  bool killed = false;
  std::optional<std::string> error;
  Json to_json() const;
};

struct PingResult {
  bool success = false;
  std::optional<std::uint32_t> ping;  // null when absent
  std::optional<std::string> error;   // left out when absent
  bool timeout = false;               // written only when true
  Json to_json() const;
};

struct SpeedTestEntry {
  std::string server_id;
  std::optional<std::uint32_t> ping;
  std::optional<std::string> error;
  bool timeout = false;
  Json to_json() const;
};

struct SpeedTestResult {
  bool success = false;
  std::vector<SpeedTestEntry> results;
  std::uint64_t total_servers = 0;
  std::uint64_t success_count = 0;
  std::uint64_t timeout_count = 0;
  std::uint64_t fail_count = 0;
  std::optional<std::string> error;
  Json to_json() const;
};

struct ServiceCatalogResult {
  bool success = false;
  std::vector<PublishedServiceCatalogItem> services;
  std::optional<std::int64_t> updated_at;
  std::optional<std::string> error;
  Json to_json() const;
};

struct OutletTestResult {
  bool success = false;
  std::optional<ProxyOutlet> outlet;
  std::optional<std::string> error;
  Json to_json() const;
};

struct UpdateCheckResult {
  bool success = false;
  bool update_available = false;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> error;
  Json to_json() const;
};

struct UpdateStatusResult {
  bool success = false;
  bool update_available = false;
  std::optional<UpdateInfo> update_info;
  std::optional<std::string> error;
  // The last update's installation failed: "更新安装失败：" and the installer's line.
  std::optional<std::string> install_failure;
  // The system's package manager updates this client: the page offers no download.
  bool system_package = false;
  Json to_json() const;
};

}  // namespace zul
