// Records that several areas share and that the page reads: node summaries, catalogue entries,
// the engine state snapshot and update information. Each writes its JSON with the keys in the
// order the page relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zul {

using Json = nlohmann::ordered_json;

// One node of the configuration server's node list (snake-case keys, also inside the runtime
// record).
struct ServerSummary {
  std::string server_id;
  std::string server_name;
  std::optional<std::string> last_updated;  // left out when absent
  bool operator==(const ServerSummary&) const = default;
  Json to_json() const;
};

struct ProxyMetadata {
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  bool tcp = false;
  bool udp = false;
  bool operator==(const ProxyMetadata&) const = default;
  Json to_json() const;
};

// One service published on a node.
struct PublishedServiceCatalogItem {
  std::string server_id;
  std::string server_name;
  std::string publisher_device_name;
  std::string publisher_zul_ip;
  std::string service_id;
  std::string service_name;
  std::string description;
  std::string access_mode;
  std::vector<std::string> endpoints;
  std::optional<ProxyMetadata> proxy;  // left out when absent
  std::int64_t updated_at = 0;
  bool operator==(const PublishedServiceCatalogItem&) const = default;
  Json to_json() const;
};

bool published_services_eq(const std::vector<PublishedServiceCatalogItem>& a,
                           const std::vector<PublishedServiceCatalogItem>& b);

// One other device of the virtual network, as the engine state snapshot lists it.
struct PeerDevice {
  std::string device_name;
  std::string ip;
  std::string version;
  std::string ping;
  bool operator==(const PeerDevice&) const = default;
  Json to_json() const;
};

// The engine state snapshot: reply of get_wexo_info and payload of "wexo-state-updated".
struct WexoInfo {
  bool success = false;
  std::optional<std::string> status;  // left out when absent
  std::vector<PeerDevice> other_devices;
  std::optional<std::string> current_ip;  // left out when absent
  std::optional<std::string> error;       // left out when absent
  bool operator==(const WexoInfo&) const = default;
  Json to_json() const;
};

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  std::string download_url;
  bool operator==(const UpdateInfo&) const = default;
  Json to_json() const;
};

struct LatestClientVersion {
  std::string version;
  std::string download_url;
  bool operator==(const LatestClientVersion&) const = default;
  Json to_json() const;
};

}  // namespace zul

namespace zul {

// A proxy outlet: a published proxy service the local proxy can leave through.
struct ProxyOutlet {
  std::string id;
  std::string server_id;
  std::string server_name;
  std::string publisher_device_name;
  std::string publisher_zul_ip;
  std::string service_id;
  std::string service_name;
  std::string endpoint;
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  bool tcp = false;
  bool udp = false;
  std::int64_t updated_at = 0;
  bool operator==(const ProxyOutlet&) const = default;
  Json to_json() const;
};

// The proxy settings: argument record of save_proxy_config and the stored "proxyConfig".
struct ProxyConfig {
  bool enabled = false;
  std::optional<std::string> outlet_id;
  std::vector<std::string> preset_ids;
  std::optional<std::string> preset_id;  // older single-preset form: read, never written
  bool operator==(const ProxyConfig&) const = default;
  // Reply and stored form: enabled, outletId (null when absent), presetIds.
  Json to_json() const;
};

}  // namespace zul
