/*
 * Turns the JSON arguments of commands into typed records, or into an error text that names what
 * was wrong. Each record reader holds a table of fields, and read_record walks it, calling a small
 * conversion for each value found. Records may come as an object, matched by key, or as an array,
 * matched by table position, so the order of a table is part of the accepted input. The first
 * failure ends the reading and the partly filled record is dropped. The readers at the end take a
 * single value, where a null pointer stands for an absent key.
 */
#include "src/core/command_args.h"

#include <algorithm>
#include <array>
#include <functional>
#include <variant>

namespace zul {

// Words a value for the error texts: the number 5 gives "integer `5`", while a text keeps the
// quotes that dump() puts around it. Arrays and objects are named by shape only, so their contents
// stay out of the message.
std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

// Field conversions by kind.
ArgResult to_text(const Json& v, std::string& out) {
  if (!v.is_string()) return wexo::fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Null clears the target and counts as success. An absent key never gets here from read_record, so
// the field then keeps the record's default.
ArgResult to_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return wexo::fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

ArgResult to_flag(const Json& v, bool& out) {
  if (!v.is_boolean()) return wexo::fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

ArgResult to_text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return wexo::fail(invalid_type(v, "a sequence"));
  // Collected aside, so the target changes only once every element has proved to be a string.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return wexo::fail(invalid_type(e, "a string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

ArgResult to_port(const Json& v, std::uint16_t& out) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // is_number_integer() is true for unsigned numbers too, so both kinds pass this test. 65535
    // and 0 are accepted; -1 and 65536 give the "invalid value" text, and 80.0 is a floating point
    // number and fails as a wrong type.
    if (v.is_number_integer() && v.get<std::int64_t>() < 0) {
      return wexo::fail("invalid value: integer `" + v.dump() + "`, expected u16");
    }
    auto n = v.get<std::uint64_t>();
    if (n > 65535) return wexo::fail("invalid value: integer `" + v.dump() + "`, expected u16");
    out = static_cast<std::uint16_t>(n);
    return {};
  }
  return wexo::fail(invalid_type(v, "u16"));
}

// One field of a record: its key, whether it must be given, and how a JSON value sets it.
template <class R>
struct Field {
  const char* key;
  bool required;
  std::function<ArgResult(const Json&, R&)> set;
};

// The object form ignores unknown keys and uses the required flags; the array form ignores those
// flags and relies on min_array_len instead. That length must therefore agree with the table
// whenever a field is added or moved.
template <class R, size_t N>
Arg<R> read_record(const Json& v, const char* name, const std::array<Field<R>, N>& fields,
                   size_t min_array_len, const Repeated& repeated) {
  R record{};
  std::array<bool, N> seen{};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < N; ++i) {
        if (it.key() != fields[i].key) continue;
        // A parsed object holds each key once, so repeats in the source text show up only through
        // the caller's list. The test comes before the conversion, so a repeated key is reported
        // even when its value also has the wrong type.
        const bool twice =
            seen[i] || std::find(repeated.begin(), repeated.end(), it.key()) != repeated.end();
        if (twice) return wexo::fail(std::string("duplicate field `") + fields[i].key + "`");
        if (auto r = fields[i].set(it.value(), record); !r) return wexo::fail(r.error());
        seen[i] = true;
      }
    }
    // Runs after all keys were read, so a bad value is reported ahead of a missing field. Missing
    // ones are reported in table order: an empty object for TapRequest names `peerIp`.
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return wexo::fail(std::string("missing field `") + fields[i].key + "`");
      }
    }
    return record;
  }
  if (v.is_array()) {
    const auto expected_len = "struct " + std::string(name) + " with " +
                              std::to_string(min_array_len) +
                              (min_array_len == 1 ? " element" : " elements");
    // Must precede the loop, which indexes the table by element position and would run past its
    // end.
    if (v.size() > N) {
      return wexo::fail("invalid length " + std::to_string(v.size()) +
                        ", expected fewer elements in array");
    }
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto r = fields[i].set(v[i], record); !r) return wexo::fail(r.error());
    }
    // Checked after the elements: for TapRequest, [5] fails as a wrong type, while ["a"] fails
    // with "invalid length 1, expected struct TapRequest with 2 elements".
    if (v.size() < min_array_len) {
      return wexo::fail("invalid length " + std::to_string(v.size()) + ", expected " +
                        expected_len);
    }
    return record;
  }
  return wexo::fail(invalid_type(v, "struct " + std::string(name)));
}

}  // namespace

Arg<TapRequest> read_tap_request(const Json& v, const Repeated& repeated) {
  static const std::array<Field<TapRequest>, 2> fields{{
      {"peerIp", true, [](const Json& j, TapRequest& r) { return to_text(j, r.peer_ip); }},
      {"deviceName", true, [](const Json& j, TapRequest& r) { return to_text(j, r.device_name); }},
  }};
  return read_record(v, "TapRequest", fields, 2, repeated);
}

Arg<PrivateMessageRequest> read_private_message_request(const Json& v, const Repeated& repeated) {
  using R = PrivateMessageRequest;
  static const std::array<Field<R>, 3> fields{{
      {"peerIp", true, [](const Json& j, R& r) { return to_text(j, r.peer_ip); }},
      {"deviceName", true, [](const Json& j, R& r) { return to_text(j, r.device_name); }},
      {"message", true, [](const Json& j, R& r) { return to_text(j, r.message); }},
  }};
  return read_record(v, "PrivateMessageRequest", fields, 3, repeated);
}

Arg<SpeedTestRequest> read_speed_test_request(const Json& v, const Repeated& repeated) {
  using R = SpeedTestRequest;
  // The array form nests the list, as in [["a","b"]]. An empty list of ids is accepted here.
  static const std::array<Field<R>, 1> fields{{
      {"serverIds", true, [](const Json& j, R& r) { return to_text_list(j, r.server_ids); }},
  }};
  return read_record(v, "SpeedTestRequest", fields, 1, repeated);
}

Arg<ConnectServerRequest> read_connect_server_request(const Json& v, const Repeated& repeated) {
  using R = ConnectServerRequest;
  // The optional texts may be absent or null, but useHeldConfig may only be absent, since to_flag
  // refuses null. In the array form it is the fourth element and can be left off.
  static const std::array<Field<R>, 4> fields{{
      {"serverId", false, [](const Json& j, R& r) { return to_optional_text(j, r.server_id); }},
      {"serverName", false, [](const Json& j, R& r) { return to_optional_text(j, r.server_name); }},
      {"deviceName", true, [](const Json& j, R& r) { return to_text(j, r.device_name); }},
      {"useHeldConfig", false, [](const Json& j, R& r) { return to_flag(j, r.use_held_config); }},
  }};
  // The array form needs all three elements; the length error counts the two optional fields.
  if (v.is_array() && v.size() < 3) {
    // Conversions run first, as in read_record, so [7] reports the wrong type rather than the
    // length. The scratch record only receives the values and is thrown away.
    for (size_t i = 0; i < v.size(); ++i) {
      R scratch;
      if (auto r = fields[i].set(v[i], scratch); !r) return wexo::fail(r.error());
    }
    return wexo::fail("invalid length " + std::to_string(v.size()) +
                      ", expected struct ConnectServerRequest with 2 elements");
  }
  return read_record(v, "ConnectServerRequest", fields, 3, repeated);
}

Arg<StartWexoRequest> read_start_wexo_request(const Json& v, const Repeated& repeated) {
  using R = StartWexoRequest;
  // Empty texts pass, the password included; a null or absent password is an error.
  static const std::array<Field<R>, 5> fields{{
      {"token", true, [](const Json& j, R& r) { return to_text(j, r.token); }},
      {"deviceName", true, [](const Json& j, R& r) { return to_text(j, r.device_name); }},
      {"serverIp", true, [](const Json& j, R& r) { return to_text(j, r.server_ip); }},
      {"serverPort", true, [](const Json& j, R& r) { return to_port(j, r.server_port); }},
      {"password", true, [](const Json& j, R& r) { return to_text(j, r.password); }},
  }};
  return read_record(v, "StartWexoRequest", fields, 5, repeated);
}

Arg<ProxyConfig> read_proxy_config(const Json& v, const Repeated& repeated) {
  using R = ProxyConfig;
  // With no required field and a minimum length of 0, both {} and [] give a record of defaults.
  // presetIds and presetId are read independently, so both may be set at once.
  static const std::array<Field<R>, 4> fields{{
      {"enabled", false, [](const Json& j, R& r) { return to_flag(j, r.enabled); }},
      {"outletId", false, [](const Json& j, R& r) { return to_optional_text(j, r.outlet_id); }},
      {"presetIds", false, [](const Json& j, R& r) { return to_text_list(j, r.preset_ids); }},
      {"presetId", false, [](const Json& j, R& r) { return to_optional_text(j, r.preset_id); }},
  }};
  return read_record(v, "ProxyConfig", fields, 0, repeated);
}

// An absent key and a JSON null fail differently: the first as a missing key, the second as an
// invalid type.
Arg<std::string> read_text(const Json* v) {
  if (!v) return wexo::fail(std::string("missing required key"));
  std::string out;
  if (auto r = to_text(*v, out); !r) return wexo::fail(r.error());
  return out;
}

Arg<bool> read_flag(const Json* v) {
  if (!v) return wexo::fail(std::string("missing required key"));
  bool out = false;
  if (auto r = to_flag(*v, out); !r) return wexo::fail(r.error());
  return out;
}

// Absent and null both give an empty optional; only a value of another type fails.
Arg<std::optional<std::string>> read_optional_text(const Json* v) {
  std::optional<std::string> out;
  if (!v) return out;
  if (auto r = to_optional_text(*v, out); !r) return wexo::fail(r.error());
  return out;
}

// Accepts every JSON value, null included, and fails only for an absent key.
Arg<Json> read_any(const Json* v) {
  if (!v) return wexo::fail(std::string("missing required key"));
  return *v;
}

}  // namespace zul
