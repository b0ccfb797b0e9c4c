// A node's service catalogue: the reader of the node's reply (read straight from the text, so a
// repeated key is refused and failures carry their position) and the refresh command's steps.
//   envelope  {"services": [item...]} (missing = empty, other keys skipped) or [[item...]] / []
//   item      serverId, serverName, publisherDeviceName, publisherZulIp, serviceId, serviceName,
//             description, accessMode (texts), endpoints (texts, default empty), proxy
//             (ProxyMetadata or null, default none), updatedAt (i64); or an 11-element array in
//             that order
//   proxy     protocol, host (texts), port (u16), tcp, udp (booleans); or a 5-element array
// Texts and the endpoint list are bounded (below).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "src/core/error.h"
#include "src/core/records.h"
#include "src/core/web_link.h"

namespace zul {

inline constexpr const char* kWexoVersion = "1.2.16";

// Bounds on what a publisher (or the node) can put in one item: an endpoint may go to the
// desktop's opener whole, so it is held to the link bound; a longer text or list fails the read
// like any other malformed item.
inline constexpr std::size_t kMaxCatalogEndpointBytes = kMaxWebLinkBytes;
inline constexpr std::size_t kMaxCatalogEndpoints = 64;
inline constexpr std::size_t kMaxCatalogDescriptionBytes = 4096;
// Ids, names, the address, the access mode and the proxy's protocol and host.
inline constexpr std::size_t kMaxCatalogTextBytes = 1024;

struct ServiceCatalogEnvelope {
  std::vector<PublishedServiceCatalogItem> services;
};

Result<ServiceCatalogEnvelope> deserialize_service_catalog_envelope(std::string_view body);

}  // namespace zul
