// The strict JSON text reader through a node's service catalogue reply: any body is read or
// refused with the reader's error, never a crash (deep nesting included).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/config/service_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto envelope = zul::deserialize_service_catalog_envelope(body);
  if (!envelope) (void)envelope.error().chain();
  return 0;
}
