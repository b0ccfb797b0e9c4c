// The text-level part of the settings store (reading and writing the file's text), apart from the
// file handling so it needs nothing but the JSON library.
#include "src/core/json_limits.h"
#include "src/core/settings.h"

namespace zul {

std::optional<std::map<std::string, Json>> parse_settings_text(std::string_view text) {
  // A value nested too deeply would crash the first copy of it; the file counts as unparsable.
  bool too_deep = false;
  Json parsed = parse_json_bounded<Json>(text, too_deep);
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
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

}  // namespace zul
