// The settings file's text through the loader's reader: an unparsable text gives no map, a read
// map is written back and read again to the same map, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = zul::parse_settings_text(text);
  if (!map) return 0;
  std::string again;
  try {
    again = zul::serialize_settings(*map);
  } catch (const zul::Json::exception&) {
    // Broken UTF-8 inside a string is kept as read; the store reports it on the next write.
    return 0;
  }
  auto reread = zul::parse_settings_text(again);
  if (!reread || *reread != *map) __builtin_trap();
  return 0;
}
