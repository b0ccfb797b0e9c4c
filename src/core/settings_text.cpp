// The text-level part of the settings store (reading and writing the file's text), apart from the
// file handling so it needs nothing but the JSON library.
#include "src/core/json_limits.h"
#include "src/core/settings.h"

namespace zul {

std::optional<std::map<std::string, Json>> parse_settings_text(
    std::string_view text, std::map<std::string, std::vector<std::string>>* repeated) {
  // A value nested too deeply would crash the first copy of it; the file counts as unparsable.
  bool too_deep = false;
  RepeatedKeys repeats;
  Json parsed = parse_json_bounded<Json>(text, too_deep, kMaxJsonDepth, &repeats);
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  if (repeated) {
    for (auto& [path, keys] : repeats) {
      if (path.size() == 1) (*repeated)[path[0]] = std::move(keys);
    }
  }
  std::map<std::string, Json> map;
  for (auto& [key, value] : parsed.items()) map[key] = value;
  return map;
}

std::string serialize_settings(const std::map<std::string, Json>& map) {
  if (map.empty()) return "{}";
  Json object = Json::object();
  for (const auto& [k, v] : map) object[k] = v;
  return object.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

namespace {

// Upper bound of a string's JSON form: quotes plus every byte, escapes counted at their widest.
std::size_t string_text_size(const std::string& s) {
  std::size_t n = 2;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    n += u < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
  }
  return n;
}

struct Counter {
  std::size_t limit;
  std::size_t total = 0;
  bool over() const { return total > limit; }
  void walk(const Json& v, std::size_t depth) {
    if (over()) return;
    const std::size_t indent = 2 * depth;
    if (v.is_object() || v.is_array()) {
      if (v.empty()) {
        total += 2;
        return;
      }
      total += 2;  // the opening bracket and its line break
      bool object = v.is_object();
      for (auto it = v.begin(); it != v.end() && !over(); ++it) {
        total += indent + 2 + 2;  // the element's indent, and its comma and line break
        if (object) total += string_text_size(it.key()) + 2;
        walk(it.value(), depth + 1);
      }
      total += indent + 1;  // the closing bracket on its own line
      return;
    }
    if (v.is_string()) {
      total += string_text_size(v.get_ref<const std::string&>());
      return;
    }
    total += v.is_number_float() ? 32 : v.is_number() ? 20 : 5;
  }
};

}  // namespace

std::size_t settings_text_size(const Json& value, std::size_t depth, std::size_t limit) {
  Counter c{limit};
  c.walk(value, depth);
  return c.total;
}

}  // namespace zul
