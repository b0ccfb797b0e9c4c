/*
 * Turns the shared records into JSON for the page. Json is an ordered_json, so the order in which
 * keys are listed or assigned is the order written, and moving a line changes the output. Records
 * with nested records call the nested to_json, and optional fields go through put_present or are
 * tested in place.
 */
#include "src/core/records.h"

namespace zul {
namespace {

// An optional field is left out of the object when absent.
template <typename T>
void put_present(Json& j, const char* key, const std::optional<T>& value) {
  // Dereferences only a present value; an empty string still counts as present and is written.
  if (value) j[key] = *value;
}

}  // namespace

Json ServerSummary::to_json() const {
  Json j{{"server_id", server_id}, {"server_name", server_name}};
  put_present(j, "last_updated", last_updated);
  return j;
}

Json ProxyMetadata::to_json() const {
  return Json{{"protocol", protocol}, {"host", host}, {"port", port}, {"tcp", tcp}, {"udp", udp}};
}

Json PublishedServiceCatalogItem::to_json() const {
  Json j{{"serverId", server_id},
         {"serverName", server_name},
         {"publisherDeviceName", publisher_device_name},
         {"publisherZulIp", publisher_zul_ip},
         {"serviceId", service_id},
         {"serviceName", service_name},
         {"description", description},
         {"accessMode", access_mode},
         {"endpoints", endpoints}};
  // Assigned between the list above and updatedAt so that the key keeps this place; without a
  // proxy, updatedAt directly follows endpoints.
  if (proxy) j["proxy"] = proxy->to_json();
  j["updatedAt"] = updated_at;
  return j;
}

// Compares element by element, so order counts: the same services listed in another order are
// unequal, and so are two lists differing only in one updated_at.
bool published_services_eq(const std::vector<PublishedServiceCatalogItem>& a,
                           const std::vector<PublishedServiceCatalogItem>& b) {
  return a == b;
}

Json PeerDevice::to_json() const {
  return Json{{"device_name", device_name}, {"ip", ip}, {"version", version}, {"ping", ping}};
}

Json WexoInfo::to_json() const {
  Json j{{"success", success}};
  put_present(j, "status", status);
  // Starts as an array because a default Json is null; with no other devices the key then holds []
  // instead of null.
  Json devices = Json::array();
  for (const auto& d : other_devices) devices.push_back(d.to_json());
  j["other_devices"] = std::move(devices);
  put_present(j, "current_ip", current_ip);
  put_present(j, "error", error);
  return j;
}

Json UpdateInfo::to_json() const {
  return Json{{"currentVersion", current_version},
              {"latestVersion", latest_version},
              {"downloadUrl", download_url}};
}

Json LatestClientVersion::to_json() const {
  return Json{{"version", version}, {"downloadUrl", download_url}};
}

Json ProxyOutlet::to_json() const {
  return Json{{"id", id},
              {"serverId", server_id},
              {"serverName", server_name},
              {"publisherDeviceName", publisher_device_name},
              {"publisherZulIp", publisher_zul_ip},
              {"serviceId", service_id},
              {"serviceName", service_name},
              {"endpoint", endpoint},
              {"protocol", protocol},
              {"host", host},
              {"port", port},
              {"tcp", tcp},
              {"udp", udp},
              {"updatedAt", updated_at}};
}

Json ProxyConfig::to_json() const {
  // Both branches of the conditional are wrapped in Json, since a string and nullptr have no
  // common type to choose between.
  return Json{{"enabled", enabled},
              {"outletId", outlet_id ? Json(*outlet_id) : Json(nullptr)},
              {"presetIds", preset_ids}};
}

}  // namespace zul
