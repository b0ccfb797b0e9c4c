/*
 * Turns a node's catalogue reply into a list of items, descending from envelope to item list, item
 * and optional proxy, with one Reader passed by reference as the shared position in the text.
 * Objects and positional arrays of an item or proxy go through the same per-field switch. Code
 * after an r.fail call relies on that call not returning. The exported function at the end turns a
 * failed read into an error Result, so one bad item fails the whole catalogue.
 */
#include <array>
#include <optional>

#include "src/config/json_text.h"
#include "src/config/service_catalog.h"

namespace zul {
namespace {

using json_text::Reader;

constexpr const char* kItemName = "struct PublishedServiceCatalogItem";
constexpr const char* kItemLen = "struct PublishedServiceCatalogItem with 11 elements";
constexpr const char* kProxyName = "struct ProxyMetadata";
constexpr const char* kProxyLen = "struct ProxyMetadata with 5 elements";

// An index here is also the position in the array form, the case label in read_field and the slot
// in seen, so moving a key means changing the switch, kEndpointsField and kProxyField with it.
constexpr std::array<std::string_view, 11> kItemKeys = {
    "serverId",    "serverName",  "publisherDeviceName", "publisherZulIp", "serviceId",
    "serviceName", "description", "accessMode",          "endpoints",      "proxy",
    "updatedAt"};
constexpr std::array<std::string_view, 5> kProxyKeys = {"protocol", "host", "port", "tcp", "udp"};
constexpr int kEndpointsField = 8;
constexpr int kProxyField = 9;

template <std::size_t N>
int field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// n is the number of elements found before the array ended: a proxy array that stops after three
// gives "invalid length 3, expected struct ProxyMetadata with 5 elements".
std::string invalid_length(int n, const char* expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}

ProxyMetadata deserialize_proxy_metadata(Reader& r) {
  ProxyMetadata p;
  std::array<bool, 5> seen{};
  auto read_field = [&](int id) {
    switch (id) {
      case 0:
        p.protocol = r.read_text(kMaxCatalogTextBytes);
        break;
      case 1:
        p.host = r.read_text(kMaxCatalogTextBytes);
        break;
      case 2:
        p.port = r.read_u16();
        break;
      case 3:
        p.tcp = r.read_bool();
        break;
      case 4:
        p.udp = r.read_bool();
        break;
    }
    seen[static_cast<std::size_t>(id)] = true;
  };
  if (r.at_array()) {
    auto seq = r.seq_begin();
    for (int id = 0; id < 5; ++id) {
      if (!r.seq_next(seq)) r.fail(invalid_length(id, kProxyLen));
      read_field(id);
    }
    r.seq_end(seq);
    return p;
  }
  r.read_object(kProxyName, [&](const std::string& key) {
    int id = field_index(kProxyKeys, key);
    // An unknown key's value must still be consumed, or the reader would stand on it when the next
    // key is due.
    if (id < 0) return r.skip_value();
    if (seen[static_cast<std::size_t>(id)]) r.fail("duplicate field `" + key + "`");
    read_field(id);
  });
  // Reports the first absent key in table order, so an empty object fails on `protocol`.
  for (std::size_t i = 0; i < kProxyKeys.size(); ++i) {
    if (!seen[i]) r.fail("missing field `" + std::string(kProxyKeys[i]) + "`");
  }
  return p;
}

std::optional<ProxyMetadata> deserialize_optional_proxy_metadata(Reader& r) {
  // A null is taken before the struct reader sees it and gives the same result as an absent key.
  if (r.take_null()) return std::nullopt;
  return deserialize_proxy_metadata(r);
}

std::vector<std::string> read_endpoints(Reader& r) {
  if (!r.at_array()) r.invalid_type_here("a sequence");
  std::vector<std::string> out;
  auto seq = r.seq_begin();
  while (r.seq_next(seq)) {
    // Checked once another element is known to exist but before its text is read: 64 endpoints
    // pass, the 65th fails with "invalid length 65".
    if (out.size() == kMaxCatalogEndpoints) {
      r.fail("invalid length " + std::to_string(out.size() + 1) + ", expected at most " +
             std::to_string(kMaxCatalogEndpoints) + " endpoints");
    }
    out.push_back(r.read_text(kMaxCatalogEndpointBytes));
  }
  return out;
}

PublishedServiceCatalogItem deserialize_published_service_item(Reader& r) {
  PublishedServiceCatalogItem item;
  std::array<bool, 11> seen{};
  auto read_field = [&](int id) {
    switch (id) {
      case 0:
        item.server_id = r.read_text(kMaxCatalogTextBytes);
        break;
      case 1:
        item.server_name = r.read_text(kMaxCatalogTextBytes);
        break;
      case 2:
        item.publisher_device_name = r.read_text(kMaxCatalogTextBytes);
        break;
      case 3:
        item.publisher_zul_ip = r.read_text(kMaxCatalogTextBytes);
        break;
      case 4:
        item.service_id = r.read_text(kMaxCatalogTextBytes);
        break;
      case 5:
        item.service_name = r.read_text(kMaxCatalogTextBytes);
        break;
      case 6:
        item.description = r.read_text(kMaxCatalogDescriptionBytes);
        break;
      case 7:
        item.access_mode = r.read_text(kMaxCatalogTextBytes);
        break;
      case 8:
        item.endpoints = read_endpoints(r);
        break;
      case 9:
        item.proxy = deserialize_optional_proxy_metadata(r);
        break;
      case 10:
        item.updated_at = r.read_i64();
        break;
    }
    seen[static_cast<std::size_t>(id)] = true;
  };
  // When left out, these two keep the empty list and empty optional of a fresh item; the other
  // nine fields are required.
  auto defaulted = [](int id) { return id == kEndpointsField || id == kProxyField; };
  if (r.at_array()) {
    auto seq = r.seq_begin();
    for (int id = 0; id < 11; ++id) {
      // The defaults do not make a short array valid, because the required updatedAt comes last:
      // with 8 elements, ids 8 and 9 pass and id 10 fails with "invalid length 10".
      if (r.seq_next(seq)) {
        read_field(id);
      } else if (!defaulted(id)) {
        r.fail(invalid_length(id, kItemLen));
      }
    }
    r.seq_end(seq);
    return item;
  }
  r.read_object(kItemName, [&](const std::string& key) {
    int id = field_index(kItemKeys, key);
    if (id < 0) return r.skip_value();
    // Tested before the value is read, so a repeat cannot overwrite the first one.
    if (seen[static_cast<std::size_t>(id)]) r.fail("duplicate field `" + key + "`");
    read_field(id);
  });
  for (std::size_t i = 0; i < kItemKeys.size(); ++i) {
    if (!seen[i] && !defaulted(static_cast<int>(i))) {
      r.fail("missing field `" + std::string(kItemKeys[i]) + "`");
    }
  }
  return item;
}

std::vector<PublishedServiceCatalogItem> deserialize_service_item_list(Reader& r) {
  if (!r.at_array()) r.invalid_type_here("a sequence");
  std::vector<PublishedServiceCatalogItem> out;
  auto seq = r.seq_begin();
  while (r.seq_next(seq)) out.push_back(deserialize_published_service_item(r));
  return out;
}

std::vector<PublishedServiceCatalogItem> read_service_catalog_envelope(Reader& r) {
  if (r.at_array()) {
    auto seq = r.seq_begin();
    std::vector<PublishedServiceCatalogItem> list;
    if (r.seq_next(seq)) list = deserialize_service_item_list(r);
    r.seq_end(seq);
    return list;
  }
  // Optional, so that a key already seen with an empty list differs from one not seen yet: a
  // second `services` after an empty one is still refused.
  std::optional<std::vector<PublishedServiceCatalogItem>> services;
  r.read_object("struct ServiceCatalogEnvelope", [&](const std::string& key) {
    if (key != "services") return r.skip_value();
    if (services) r.fail("duplicate field `services`");
    services = deserialize_service_item_list(r);
  });
  return services.value_or(std::vector<PublishedServiceCatalogItem>{});
}

}  // namespace

Result<ServiceCatalogEnvelope> deserialize_service_catalog_envelope(std::string_view body) {
  std::string error;
  // The optional keeps failure apart from an empty catalogue: no value means the read failed and
  // error holds the text, while an empty catalogue is a present, empty vector.
  auto list = json_text::read_document<std::optional<std::vector<PublishedServiceCatalogItem>>>(
      body, [](Reader& r) { return std::optional(read_service_catalog_envelope(r)); }, &error);
  if (!list) return fail(std::move(error));
  return ServiceCatalogEnvelope{std::move(*list)};
}

}  // namespace zul
