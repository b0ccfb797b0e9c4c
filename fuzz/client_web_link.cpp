// The link check that stands before the desktop's opener: any text, of any length (the body is
// repeated up to about a megabyte, past the bound), is taken or refused in one pass and never
// crashes; what it takes is an http or https address within the bound, without white space or
// control bytes, and a refusal is one of the two texts the page shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/web_link.h"

namespace {

bool taken_link_is_sound(std::string_view link) {
  if (link.size() > zul::kMaxWebLinkBytes) return false;
  std::string lower(link.substr(0, 8));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t host = lower.starts_with("https://")  ? 8
                           : lower.starts_with("http://") ? 7
                                                          : std::string::npos;
  if (host == std::string::npos || host >= link.size()) return false;
  if (link[host] == '/' || link[host] == '?' || link[host] == '#') return false;
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0 picks a scheme put in front (so the fuzzer reaches the scan), byte 1 how often the
  // rest is repeated.
  static const std::string_view kPrefixes[] = {"", "https://", "http://", "HtTpS://a"};
  std::string link(kPrefixes[data[0] % 4]);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t repeats = data[1] < 0xF0 ? 1 : std::size_t{1} << (data[1] - 0xF0);
  for (std::size_t i = 0; i < repeats && link.size() < (1u << 20); ++i) link += body;
  auto refused = zul::web_link_refusal(link);
  if (!refused) {
    if (!taken_link_is_sound(link)) __builtin_trap();
    return 0;
  }
  if (*refused != zul::kWebLinkTooLongText && *refused != zul::kWebLinkSchemeText) {
    __builtin_trap();
  }
  if ((*refused == zul::kWebLinkTooLongText) != (link.size() > zul::kMaxWebLinkBytes)) {
    __builtin_trap();
  }
  return 0;
}
