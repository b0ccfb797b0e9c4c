// The version rule on arbitrary texts: the input is split at its first NUL into two versions.
// Comparing is a total order that agrees with itself both ways round.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto at = in.find('\0');
  std::string_view a = in.substr(0, at);
  std::string_view b = at == std::string_view::npos ? std::string_view{} : in.substr(at + 1);
  const zul::ParsedVersion v = zul::parse_version(a);
  if (v.label) {
    for (char c : *v.label) {
      if (c < 'a' || c > 'z') __builtin_trap();
    }
  }
  const auto ab = zul::compare_versions(a, b);
  const auto ba = zul::compare_versions(b, a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) __builtin_trap();
  if (zul::compare_versions(a, a) != 0) __builtin_trap();
  return 0;
}
