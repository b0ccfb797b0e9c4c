/*
 * Checks a link in one forward pass with a single index: scheme, then host, then the remainder,
 * stopping with a refusal text at the first failure.
 */
#include "src/core/web_link.h"

namespace zul {
namespace {

bool is_space_or_control(unsigned char c) {
  return c <= 0x20 || c == 0x7F;
}

// lower_prefix must already be lower case: only text is folded, and only its ASCII letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> web_link_refusal(std::string_view link) {
  if (link.size() > kMaxWebLinkBytes) return kWebLinkTooLongText;
  std::size_t at = 0;
  if (starts_with_ignoring_case(link, "https://")) {
    at = 8;
  } else if (starts_with_ignoring_case(link, "http://")) {
    at = 7;
  } else {
    return kWebLinkSchemeText;
  }
  const std::size_t host_start = at;
  for (; at < link.size(); ++at) {
    const auto c = static_cast<unsigned char>(link[at]);
    if (c == '/' || c == '?' || c == '#') break;
    if (is_space_or_control(c) || c == '\\') return kWebLinkSchemeText;
  }
  if (at == host_start) return kWebLinkSchemeText;
  for (; at < link.size(); ++at) {
    if (is_space_or_control(static_cast<unsigned char>(link[at]))) return kWebLinkSchemeText;
  }
  return std::nullopt;
}

}  // namespace zul
