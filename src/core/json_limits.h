// Reading JSON that comes from outside (the page, the settings file, servers, peers). Copying,
// printing and comparing a value recurse once per level of nesting, so a value nested some
// hundred thousand levels deep would overflow a thread's stack long after it was read: such
// values are refused when read, with the reader's own error.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zul {

// Arrays and objects inside one another; the deepest record the client reads has a handful.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::string_view kJsonTooDeepText = "JSON nested too deeply";

// Keys given twice in one object. The JSON library keeps only the last of them, so a reader of
// the parsed value can never see the repeat: it is noted while parsing instead. Each entry is
// the path leading to the object ({} for the top level) and the repeated keys. A step of the
// path is an object key, or kArrayStep for an element of an array (whichever element).
using RepeatedKeys = std::map<std::vector<std::string>, std::vector<std::string>>;
inline constexpr std::string_view kArrayStep = "[]";

// Parses text without exceptions: a text that is not JSON gives a discarded value. Arrays and
// objects nested deeper than max_depth are left out of the result and set too_deep (the shallow
// members, such as a message's id, are kept so the caller can still answer). With `repeats`,
// keys given twice in one object are noted there.
template <class J>
J parse_json_bounded(std::string_view text, bool& too_deep, int max_depth = kMaxJsonDepth,
                     RepeatedKeys* repeats = nullptr) {
  too_deep = false;
  // The open containers by depth: whether each is an object, the keys it has had so far, and
  // the key whose value is being read.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string current;
  };
  std::vector<Frame> open;
  typename J::parser_callback_t keep = [&](int depth, typename J::parse_event_t event, J& parsed) {
    using E = typename J::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= max_depth) {
      too_deep = true;
      return false;
    }
    if (!repeats) return true;
    const auto d = static_cast<std::size_t>(depth);
    if (event == E::object_start || event == E::array_start) {
      open.resize(d);
      open.push_back({event == E::object_start, {}, {}});
    } else if (event == E::key && d >= 1 && parsed.is_string()) {
      open.resize(d);
      Frame& f = open[d - 1];
      const auto& key = parsed.template get_ref<const std::string&>();
      f.current = key;
      if (f.keys.insert(key).second) return true;
      std::vector<std::string> path;
      for (std::size_t i = 0; i + 1 < d; ++i) {
        path.push_back(open[i].object ? open[i].current : std::string(kArrayStep));
      }
      auto& listed = (*repeats)[path];
      if (std::find(listed.begin(), listed.end(), key) == listed.end()) listed.push_back(key);
    }
    return true;
  };
  return J::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
}

// Whether the text nests arrays and objects deeper than max_depth (strings are skipped; the text
// need not be valid JSON). Linear, without allocating.
bool json_nests_deeper_than(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace zul
