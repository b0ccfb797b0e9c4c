/*
 * Converts between byte vectors and hex text so that tests can state packets and encodings as
 * readable literals. A digit without a partner at the end of the input is dropped.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// "0A 06 31" or "0a0631" -> bytes.
inline std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  // High digit waiting for its partner, or -1. Skipped characters leave it alone, so "0 A" still
  // gives 0x0A.
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

template <class Seq>
std::string to_hex(const Seq& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t c : b) {
    // Separator goes before each byte but the first, so results compare equal to literals such as
    // "0A 06".
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace test
