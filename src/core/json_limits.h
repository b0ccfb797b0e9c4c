// Reading JSON that comes from outside (the page, the settings file, servers, peers). Copying,
// printing and comparing a value recurse once per level of nesting, so a value nested some
// hundred thousand levels deep would overflow a thread's stack long after it was read: such
// values are refused when read, with the reader's own error.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace zul {

// Arrays and objects inside one another; the deepest record the client reads has a handful.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::string_view kJsonTooDeepText = "JSON nested too deeply";

// Parses text without exceptions: a text that is not JSON gives a discarded value. Arrays and
// objects nested deeper than max_depth are left out of the result and set too_deep (the shallow
// members, such as a message's id, are kept so the caller can still answer).
template <class J>
J parse_json_bounded(std::string_view text, bool& too_deep, int max_depth = kMaxJsonDepth) {
  too_deep = false;
  typename J::parser_callback_t keep = [&](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  return J::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
}

// Whether the text nests arrays and objects deeper than max_depth (strings are skipped; the text
// need not be valid JSON). Linear, without allocating.
bool json_nests_deeper_than(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace zul
