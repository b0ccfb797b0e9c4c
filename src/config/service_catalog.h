// A node's service catalogue: the reader of the node's reply (read straight from the text, so a
// repeated key is refused and failures carry their position) and the refresh command's steps.
//   envelope  {"services": [item...]} (missing = empty, other keys skipped) or [[item...]] / []
//   item      serverId, serverName, publisherDeviceName, publisherZulIp, serviceId, serviceName,
//             description, accessMode (texts), endpoints (texts, default empty), proxy
//             (ProxyMetadata or null, default none), updatedAt (i64); or an 11-element array in
//             that order
//   proxy     protocol, host (texts), port (u16), tcp, udp (booleans); or a 5-element array
#pragma once

#include <string_view>
#include <vector>

#include "src/core/error.h"
#include "src/core/records.h"

namespace zul {

inline constexpr const char* kWexoVersion = "1.2.16";

struct ServiceCatalogEnvelope {
  std::vector<PublishedServiceCatalogItem> services;
};

Result<ServiceCatalogEnvelope> deserialize_service_catalog_envelope(std::string_view body);

}  // namespace zul
