#include "src/core/records.h"

namespace zul {

Json ServerSummary::to_json() const {
  Json j = Json::object();
  j["server_id"] = server_id;
  j["server_name"] = server_name;
  if (last_updated) j["last_updated"] = *last_updated;
  return j;
}

Json ProxyMetadata::to_json() const {
  Json j = Json::object();
  j["protocol"] = protocol;
  j["host"] = host;
  j["port"] = port;
  j["tcp"] = tcp;
  j["udp"] = udp;
  return j;
}

Json PublishedServiceCatalogItem::to_json() const {
  Json j = Json::object();
  j["serverId"] = server_id;
  j["serverName"] = server_name;
  j["publisherDeviceName"] = publisher_device_name;
  j["publisherZulIp"] = publisher_zul_ip;
  j["serviceId"] = service_id;
  j["serviceName"] = service_name;
  j["description"] = description;
  j["accessMode"] = access_mode;
  j["endpoints"] = endpoints;
  if (proxy) j["proxy"] = proxy->to_json();
  j["updatedAt"] = updated_at;
  return j;
}

bool published_services_eq(const std::vector<PublishedServiceCatalogItem>& a,
                           const std::vector<PublishedServiceCatalogItem>& b) {
  return a == b;
}

Json PeerDevice::to_json() const {
  Json j = Json::object();
  j["device_name"] = device_name;
  j["ip"] = ip;
  j["version"] = version;
  j["ping"] = ping;
  return j;
}

Json WexoInfo::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  if (status) j["status"] = *status;
  Json devices = Json::array();
  for (const auto& d : other_devices) devices.push_back(d.to_json());
  j["other_devices"] = std::move(devices);
  if (current_ip) j["current_ip"] = *current_ip;
  if (error) j["error"] = *error;
  return j;
}

Json UpdateInfo::to_json() const {
  Json j = Json::object();
  j["currentVersion"] = current_version;
  j["latestVersion"] = latest_version;
  j["downloadUrl"] = download_url;
  return j;
}

Json LatestClientVersion::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["downloadUrl"] = download_url;
  return j;
}

}  // namespace zul

namespace zul {

Json ProxyOutlet::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["serverId"] = server_id;
  j["serverName"] = server_name;
  j["publisherDeviceName"] = publisher_device_name;
  j["publisherZulIp"] = publisher_zul_ip;
  j["serviceId"] = service_id;
  j["serviceName"] = service_name;
  j["endpoint"] = endpoint;
  j["protocol"] = protocol;
  j["host"] = host;
  j["port"] = port;
  j["tcp"] = tcp;
  j["udp"] = udp;
  j["updatedAt"] = updated_at;
  return j;
}

Json ProxyConfig::to_json() const {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["outletId"] = outlet_id ? Json(*outlet_id) : Json(nullptr);
  j["presetIds"] = preset_ids;
  return j;
}

}  // namespace zul
