/*
 * Turns the five proxy values into JSON text and back. Writing yields an object with all five
 * keys, null standing for an absent value. Reading goes through one switch by index, shared by a
 * strict parser, which gives up at the first field that does not read, and a lenient reader, which
 * skips such a field and keeps the others.
 */
#include "platform/linux/proxy_snapshot.h"

#include <set>

namespace zul::platform {
namespace {

using Json = nlohmann::ordered_json;

bool read_text_field(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Only an integer literal without a minus sign parses as unsigned, so -1 and 1.0 are refused.
// 4294967295 still fits; 4294967296 is refused rather than cut to 0.
bool read_u32_field(const Json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return true;
  if (!v.is_number_unsigned()) return false;
  auto n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool read_field(std::size_t index, const Json& v, ProxySettingsSnapshot& s) {
  switch (index) {
    case 0:
      return read_text_field(v, s.auto_config_url);
    case 1:
      return read_u32_field(v, s.auto_detect);
    case 2:
      return read_u32_field(v, s.proxy_enable);
    case 3:
      return read_text_field(v, s.proxy_server);
    default:
      return read_text_field(v, s.proxy_override);
  }
}

// The order must match the cases of read_field, since position i picks both the key and the field.
constexpr const char* kKeys[5] = {"autoConfigUrl", "autoDetect", "proxyEnable", "proxyServer",
                                  "proxyOverride"};

}  // namespace

ProxySettingsSnapshot read_present_proxy_fields(const Json& j) {
  ProxySettingsSnapshot s;
  for (std::size_t i = 0; i < 5; ++i) {
    auto it = j.find(kKeys[i]);
    if (it == j.end()) continue;
    ProxySettingsSnapshot one;
    if (read_field(i, *it, one)) read_field(i, *it, s);
  }
  return s;
}

std::string serialize_proxy_snapshot(const ProxySettingsSnapshot& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto num = [](const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["autoConfigUrl"] = text(s.auto_config_url);
  j["autoDetect"] = num(s.auto_detect);
  j["proxyEnable"] = num(s.proxy_enable);
  j["proxyServer"] = text(s.proxy_server);
  j["proxyOverride"] = text(s.proxy_override);
  return j.dump();
}

std::optional<ProxySettingsSnapshot> parse_proxy_snapshot(std::string_view text) {
  // A key given twice at the top level makes the record unreadable.
  bool repeated = false;
  std::set<std::string> keys;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      if (!keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || repeated) return std::nullopt;
  ProxySettingsSnapshot s;
  if (j.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = j.find(kKeys[i]);
      if (it != j.end() && !read_field(i, *it, s)) return std::nullopt;
    }
    return s;
  }
  // The array form goes by position: [null, 0, 1] gives auto_detect 0 and proxy_enable 1 and
  // leaves the other three absent. An empty array gives an empty snapshot, six elements are
  // refused.
  if (j.is_array() && j.size() <= 5) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!read_field(i, j[i], s)) return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

}  // namespace zul::platform
