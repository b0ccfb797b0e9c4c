/*
 * Fetches the published services from the connected server, decodes the JSON and stores the list
 * in the runtime state. refresh_service_catalog drives this; the read functions below it descend
 * from the envelope to its items and their proxy data. Items, proxies and the envelope may each
 * come as an object or as a positional array. HTTP and format failures are recorded in the runtime
 * state and returned as an unsuccessful result, not as a failed Result.
 */
#include "src/service_catalog.h"

#include <array>
#include <optional>

#include "src/command_bodies.h"
#include "src/config_server.h"
#include "src/json_text.h"
#include "src/lib.h"

namespace zul {
namespace {

using json_text::Reader;

constexpr const char* kItemName = "struct PublishedServiceCatalogItem";
constexpr const char* kItemLen = "struct PublishedServiceCatalogItem with 11 elements";
constexpr const char* kProxyName = "struct ProxyMetadata";
constexpr const char* kProxyLen = "struct ProxyMetadata with 5 elements";

// The order matters: a key's index is its case number in read_field and its position in the array
// form. Adding or moving a key means changing those cases, the `seen` size, the loop bound, the
// two constants below and the count in kItemLen along with it.
constexpr std::array<std::string_view, 11> kItemKeys = {
    "serverId",    "serverName",  "publisherDeviceName", "publisherZulIp", "serviceId",
    "serviceName", "description", "accessMode",          "endpoints",      "proxy",
    "updatedAt"};
constexpr std::array<std::string_view, 5> kProxyKeys = {"protocol", "host", "port", "tcp", "udp"};
// Indexes into kItemKeys of the two fields an item may leave out.
constexpr int kEndpointsField = 8;
constexpr int kProxyField = 9;

template <std::size_t N>
int field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// `n` is the index of the first element that was not there. A proxy array of three values fails at
// id 3 with "invalid length 3, expected struct ProxyMetadata with 5 elements".
std::string invalid_length(int n, const char* expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}

// Both forms require all five fields; read_field is shared, so a field is decoded alike in either.
ProxyMetadata read_proxy(Reader& r) {
  ProxyMetadata p;
  // Marks fields that were present, which their values cannot show: a `tcp` sent as false looks
  // the same as a missing one.
  std::array<bool, 5> seen{};
  auto read_field = [&](int id) {
    switch (id) {
      case 0:
        p.protocol = r.read_text();
        break;
      case 1:
        p.host = r.read_text();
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
    // Unknown keys are tolerated, so a server may send more fields, but their value must still be
    // consumed to reach the next key. Returning here also keeps -1 from being used as an index
    // into `seen`.
    if (id < 0) return r.skip_value();
    if (seen[static_cast<std::size_t>(id)]) r.fail("duplicate field `" + key + "`");
    read_field(id);
  });
  // Reports the first missing field in table order, whatever order the keys arrived in.
  for (std::size_t i = 0; i < kProxyKeys.size(); ++i) {
    if (!seen[i]) r.fail("missing field `" + std::string(kProxyKeys[i]) + "`");
  }
  return p;
}

// A null means no proxy; an object or array must be complete.
std::optional<ProxyMetadata> read_optional_proxy(Reader& r) {
  if (r.take_null()) return std::nullopt;
  return read_proxy(r);
}

// A null is refused here, unlike for `proxy`: a missing list has to be left out altogether.
std::vector<std::string> read_text_list(Reader& r) {
  if (!r.at_array()) r.invalid_type_here("a sequence");
  std::vector<std::string> out;
  auto seq = r.seq_begin();
  while (r.seq_next(seq)) out.push_back(r.read_text());
  return out;
}

PublishedServiceCatalogItem read_item(Reader& r) {
  PublishedServiceCatalogItem item;
  std::array<bool, 11> seen{};
  auto read_field = [&](int id) {
    switch (id) {
      case 0:
        item.server_id = r.read_text();
        break;
      case 1:
        item.server_name = r.read_text();
        break;
      case 2:
        item.publisher_device_name = r.read_text();
        break;
      case 3:
        item.publisher_zul_ip = r.read_text();
        break;
      case 4:
        item.service_id = r.read_text();
        break;
      case 5:
        item.service_name = r.read_text();
        break;
      case 6:
        item.description = r.read_text();
        break;
      case 7:
        item.access_mode = r.read_text();
        break;
      case 8:
        item.endpoints = read_text_list(r);
        break;
      case 9:
        item.proxy = read_optional_proxy(r);
        break;
      case 10:
        item.updated_at = r.read_i64();
        break;
    }
    seen[static_cast<std::size_t>(id)] = true;
  };
  // Shared by both forms, so that they agree on which fields are optional.
  auto defaulted = [](int id) { return id == kEndpointsField || id == kProxyField; };
  if (r.at_array()) {
    auto seq = r.seq_begin();
    for (int id = 0; id < 11; ++id) {
      // The loop goes on after the array has ended, passing over the optional ids. As `updatedAt`
      // is last and required, a short array still fails: with eight elements, ids 8 and 9 are
      // passed over and id 10 reports the error.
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
    if (seen[static_cast<std::size_t>(id)]) r.fail("duplicate field `" + key + "`");
    read_field(id);
  });
  for (std::size_t i = 0; i < kItemKeys.size(); ++i) {
    // Leaves `endpoints` and `proxy` at their defaults when absent; the other nine are required.
    if (!seen[i] && !defaulted(static_cast<int>(i))) {
      r.fail("missing field `" + std::string(kItemKeys[i]) + "`");
    }
  }
  return item;
}

std::vector<PublishedServiceCatalogItem> read_item_list(Reader& r) {
  if (!r.at_array()) r.invalid_type_here("a sequence");
  std::vector<PublishedServiceCatalogItem> out;
  auto seq = r.seq_begin();
  while (r.seq_next(seq)) out.push_back(read_item(r));
  return out;
}

// In the array form the first element is the service list, and an empty array counts as an empty
// catalogue.
std::vector<PublishedServiceCatalogItem> read_envelope(Reader& r) {
  if (r.at_array()) {
    auto seq = r.seq_begin();
    std::vector<PublishedServiceCatalogItem> list;
    if (r.seq_next(seq)) list = read_item_list(r);
    r.seq_end(seq);
    return list;
  }
  // The optional tells "not seen yet" from an empty list, so a second `services` key is a
  // duplicate even after an empty first one.
  std::optional<std::vector<PublishedServiceCatalogItem>> services;
  r.read_object("struct ServiceCatalogEnvelope", [&](const std::string& key) {
    if (key != "services") return r.skip_value();
    if (services) r.fail("duplicate field `services`");
    services = read_item_list(r);
  });
  // An envelope without `services` is a valid, empty catalogue, not an error.
  return services.value_or(std::vector<PublishedServiceCatalogItem>{});
}

// Gives the same text to the caller and the runtime state. The outlet check is not run on this
// path, so a failed refresh does not stop a running proxy through it.
ServiceCatalogResult refresh_failure(AppState& state, const Error& error) {
  ServiceCatalogResult result;
  result.success = false;
  result.error = error.message();
  state.runtime_state.set_service_catalog_error(error.message());
  return result;
}

}  // namespace

Result<std::vector<PublishedServiceCatalogItem>> deserialize_service_catalog_envelope(
    std::string_view body) {
  std::string error;
  // The optional keeps a failed parse apart from a valid document with no services.
  auto list = json_text::read_document<std::optional<std::vector<PublishedServiceCatalogItem>>>(
      body, [](Reader& r) { return std::optional(read_envelope(r)); }, &error);
  if (!list) return fail(std::move(error));
  return std::move(*list);
}

Result<ServiceCatalogResult> refresh_service_catalog(AppState& state) {
  ServiceCatalogResult result;
  result.success = true;
  // Being offline is a success with an empty list. The catalogue is cleared before the second
  // snapshot is taken, so the outlet check sees the emptied state.
  if (!state.runtime_state.snapshot().is_connected) {
    state.connected_server->set(std::nullopt);
    state.runtime_state.clear_service_catalog();
    state.proxy_manager->check_selected_outlet(state.runtime_state.snapshot());
    return result;
  }
  auto node = connected_server_snapshot(state);
  // The state can say connected while no server is recorded; without an address there is nothing
  // to ask, so this ends like the offline case.
  if (!node) {
    state.runtime_state.clear_service_catalog();
    state.proxy_manager->check_selected_outlet(state.runtime_state.snapshot());
    return result;
  }
  const std::string url =
      "http://" + node->server_ip + ":" + std::to_string(node->server_api_port) + "/api/services";
  auto ex = http::perform(state.service_center_client->http(), http::Method::Get, url,
                          {{"X-ZUL-Server-Token", node->token},
                           {"X-ZUL-Server-Password", node->password},
                           {"X-ZUL-Client-Version", kClientVersion},
                           {"X-ZUL-Client-Kind", kClientKind},
                           {"X-ZUL-WEXO-Version", kWexoVersion}},
                          std::nullopt);
  // Both outcomes are ruled out before the status is looked at, and each stage has its own message
  // to show where the refresh failed.
  if (ex.outcome == http::Exchange::Outcome::SendFailed) {
    return refresh_failure(state, classify_service_center_error(std::move(ex.error))
                                      .context("服务中心：向 Tarnwick 请求服务列表失败"));
  }
  if (ex.outcome == http::Exchange::Outcome::ReadFailed) {
    return refresh_failure(
        state, Error(ex.error.text).context("服务中心：读取 Tarnwick 服务列表响应失败"));
  }
  // Any status outside 200-299 fails, including a redirect that reaches this point.
  if (ex.status < 200 || ex.status > 299) {
    return refresh_failure(state, Error("服务中心：Tarnwick 返回 HTTP " +
                                        std::to_string(ex.status) + "，无法刷新服务列表"));
  }
  auto list = context_error(deserialize_service_catalog_envelope(json_text::utf8_lossy(ex.body)),
                            "服务中心：Tarnwick 返回的服务列表格式错误");
  if (!list) return refresh_failure(state, list.error());
  // Read once, so the stored catalogue and the reply carry the same time.
  const std::int64_t updated_at = now_millis();
  // Must come before the move below, which empties `list`.
  state.runtime_state.set_service_catalog(*list, updated_at);
  result.services = std::move(*list);
  result.updated_at = updated_at;
  // Runs last and on a fresh snapshot, so the selected outlet is compared with the list just
  // stored.
  state.proxy_manager->check_selected_outlet(state.runtime_state.snapshot());
  return result;
}

}  // namespace zul
