/*
 * Turns a request target into a route and a JSON body into optional text fields, and tells whether
 * a text is blank. Both body readers hand their field names to read_fields, which checks the
 * nesting, parses, rejects repeats and picks values by name or by position. The order of those
 * names therefore fixes which result slot each field lands in. Bad input comes back as an error
 * result, parse exceptions included.
 */
#include "src/peers/notification_request.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <vector>

#include "src/core/json_limits.h"
#include "src/core/records.h"

namespace zul {
namespace {

// ---- body readers ----------------------------------------------------------------------------

// The listed fields of a record body, in order.
Result<std::vector<std::optional<std::string>>> read_fields(
    std::string_view body, std::span<const std::string_view> names) {
  // The finished object holds one value per key, so repeats must be caught while parsing. Depth 1
  // limits this to the outermost object: a "device_name" nested inside an unknown field does not
  // count.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool listed = std::find(names.begin(), names.end(), key) != names.end();
      if (!seen.insert(key).second && listed && !duplicate) duplicate = key;
    }
    // Returning false would make the parser drop the element.
    return true;
  };
  if (json_nests_deeper_than(body)) return fail(std::string(kJsonTooDeepText));
  Json value;
  try {
    value = Json::parse(body.begin(), body.end(), watch_keys);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  // Checked after parsing, so a syntax error is reported in preference to a duplicate.
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");

  std::vector<std::optional<std::string>> out(names.size());
  auto take = [&](std::size_t i, const Json& v) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) {
      return fail("invalid type: " + std::string(v.type_name()) + ", expected a string for `" +
                  std::string(names[i]) + "`");
    }
    out[i] = v.get<std::string>();
    return {};
  };
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(std::string(names[i]));
      if (it == value.end()) continue;
      if (auto r = take(i, *it); !r) return fail(r.error());
    }
  } else if (value.is_array()) {
    // A short array is not padded: ["a"] read for two names fails with "invalid length 1, expected
    // 2 elements".
    if (value.size() != names.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " +
                  std::to_string(names.size()) + " elements");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto r = take(i, value[i]); !r) return fail(r.error());
    }
  } else {
    return fail("invalid type: " + std::string(value.type_name()) + ", expected a record");
  }
  return out;
}

// The next code point of valid UTF-8 (the JSON reader has checked it), or U+FFFD.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. For E3 80 80 it is 3; the mask leaves 3, and two shifts by 6
  // give 0x3000, which is_white_space accepts.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) {
    // Moving to the end lets the caller's loop finish on a truncated character.
    i = s.size();
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

NotificationRoute notification_route_of(std::string_view target) {
  // Without a '?', find returns npos and substr keeps the whole target. The match is exact, so
  // "/tap/" gives None.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/tap") return NotificationRoute::Tap;
  if (path == "/private_message") return NotificationRoute::PrivateMessage;
  return NotificationRoute::None;
}

Result<TapBody> read_tap_body(std::string_view body) {
  static constexpr std::array<std::string_view, 1> names = {"device_name"};
  auto fields = read_fields(body, names);
  if (!fields) return fail(fields.error());
  return TapBody{std::move((*fields)[0])};
}

Result<PrivateMessageBody> read_private_message_body(std::string_view body) {
  static constexpr std::array<std::string_view, 2> names = {"device_name", "message"};
  auto fields = read_fields(body, names);
  if (!fields) return fail(fields.error());
  return PrivateMessageBody{std::move((*fields)[0]), std::move((*fields)[1])};
}

bool is_blank(std::string_view text) {
  // decode_at advances i by a whole character. Empty text never enters the loop and counts as
  // blank.
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(decode_at(text, i))) return false;
  }
  return true;
}

}  // namespace zul
