// The strict JSON text reader through a node's service catalogue reply: any body is read or
// refused with the reader's error, never a crash (deep nesting included), and whatever it reads
// stays within the bounds on a publisher's texts and endpoints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/config/service_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto envelope = zul::deserialize_service_catalog_envelope(body);
  if (!envelope) {
    (void)envelope.error().chain();
    return 0;
  }
  for (const auto& item : envelope->services) {
    for (const std::string* text :
         {&item.server_id, &item.server_name, &item.publisher_device_name, &item.publisher_zul_ip,
          &item.service_id, &item.service_name, &item.access_mode}) {
      if (text->size() > zul::kMaxCatalogTextBytes) __builtin_trap();
    }
    if (item.description.size() > zul::kMaxCatalogDescriptionBytes) __builtin_trap();
    if (item.endpoints.size() > zul::kMaxCatalogEndpoints) __builtin_trap();
    for (const auto& e : item.endpoints) {
      if (e.size() > zul::kMaxCatalogEndpointBytes) __builtin_trap();
    }
    if (item.proxy && (item.proxy->protocol.size() > zul::kMaxCatalogTextBytes ||
                       item.proxy->host.size() > zul::kMaxCatalogTextBytes)) {
      __builtin_trap();
    }
  }
  return 0;
}
