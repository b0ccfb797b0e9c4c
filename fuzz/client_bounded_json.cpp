// The bounded JSON reader used for bridge messages, instance messages and the settings file:
// whatever it keeps is shallow enough to copy, compare and print.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/json_limits.h"

namespace {

int depth_of(const nlohmann::ordered_json& v) {
  int deepest = 0;
  if (v.is_structured()) {
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool too_deep = false;
  auto value = zul::parse_json_bounded<nlohmann::ordered_json>(text, too_deep, 16);
  if (value.is_discarded()) return 0;
  if (depth_of(value) > 16) __builtin_trap();
  // A text the reader took whole is never deeper than the bound by the plain scan either. The
  // JSON library ends its input at a NUL byte, so only what comes before one was read.
  std::string_view read = text.substr(0, text.find('\0'));
  if (!too_deep && zul::json_nests_deeper_than(read, 16)) __builtin_trap();
  auto copy = value;
  if (copy != value) __builtin_trap();
  (void)copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
