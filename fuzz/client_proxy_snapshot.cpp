// The stored proxy values on arbitrary text: a snapshot that reads writes out as text that reads
// back to the same snapshot.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/system_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = zul::platform::parse_proxy_snapshot(in);
  if (!s) return 0;
  auto again = zul::platform::parse_proxy_snapshot(zul::platform::serialize_proxy_snapshot(*s));
  if (!again || *again != *s) __builtin_trap();
  return 0;
}
