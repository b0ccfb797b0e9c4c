/*
 * Turns the configuration server's generic JSON replies into typed records, in a strict and a
 * tolerant way. The strict way rests on read_record, which fills a record from a table of fields;
 * the envelope parsers add a check of the reply code and return an error for a missing or mistyped
 * field. The tolerant way picks single members out of the reply and answers nullopt when the part
 * it needs is absent. No state is kept between calls.
 */
#include "src/config/replies.h"

#include <functional>
#include <limits>
#include <unordered_map>

#include "src/config/json_text.h"

namespace zul {
namespace {

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

Result<std::string> text_from_value(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null reads as absent, but a value of another type is still an error here, whereas
// parse_all_configs_reply treats a mark that is not a string as no mark.
Result<std::optional<std::string>> optional_text_from_value(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = text_from_value(v);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

// One field of a record: its key, whether it may be left out, and how its value is read into the
// record under construction.
template <class T>
struct Field {
  // Compared with the reply's keys byte for byte, and quoted in the missing-field error. The
  // entry's position in the table is also its index in the array form.
  const char* key;
  bool optional;
  std::function<Status(const Json&, T&)> read;
};

// The object and array forms shared by every record. `name` is the record's name text, `size`
// its "struct X with N elements" text.
template <class T>
Result<T> read_record(const Json& v, const char* name, const char* size,
                      const std::vector<Field<T>>& fields) {
  // Value-initialised, so an optional field that never turns up keeps its default, such as nullopt
  // for last_updated.
  T out{};
  if (v.is_object()) {
    std::vector<bool> filled(fields.size(), false);
    // Walks the reply's keys, not the table: with two mistyped values, the error is for the key
    // that comes first in the reply. A key that matches no field is ignored.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        if (auto s = fields[i].read(it.value(), out); !s) return fail(s.error());
        filled[i] = true;
      }
    }
    // Missing fields are looked for once the present ones have been read, so a mistyped value is
    // reported ahead of a missing field.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!filled[i] && !fields[i].optional) {
        return fail("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return out;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // ServerSummary has two required fields and then an optional one: an array of 2 is accepted,
      // while an array of 1 fails with "invalid length 1, expected struct ServerSummary with 3
      // elements".
      if (i >= v.size()) {
        if (fields[i].optional) continue;
        return fail("invalid length " + std::to_string(v.size()) + ", expected " + size);
      }
      if (auto s = fields[i].read(v[i], out); !s) return fail(s.error());
    }
    // Surplus elements are refused, unlike surplus keys in the object form. This comes after the
    // reads, so a mistyped element is reported first.
    if (v.size() > fields.size()) {
      return fail("invalid length " + std::to_string(v.size()) +
                  ", expected fewer elements in array");
    }
    return out;
  }
  return fail(invalid_type(v, name));
}

// Reads the three envelope fields and leaves "data" to data_reader. As that reader goes through
// read_record itself, the envelope and its data may each be an object or an array, independently
// of one another.
template <class T>
Result<ApiEnvelope<T>> envelope_from_value(const Json& v, Result<T> (*data_reader)(const Json&)) {
  using E = ApiEnvelope<T>;
  return read_record<E>(v, "struct ApiEnvelope", "struct ApiEnvelope with 3 elements",
                        {
                            {"code", false,
                             [](const Json& x, E& e) -> Status {
                               auto c = i64_from_value(x);
                               if (!c) return fail(c.error());
                               e.code = *c;
                               return {};
                             }},
                            {"message", false,
                             [](const Json& x, E& e) -> Status {
                               auto m = text_from_value(x);
                               if (!m) return fail(m.error());
                               e.message = std::move(*m);
                               return {};
                             }},
                            {"data", false,
                             [data_reader](const Json& x, E& e) -> Status {
                               auto d = data_reader(x);
                               if (!d) return fail(d.error());
                               e.data = std::move(*d);
                               return {};
                             }},
                        });
}

template <class T>
Result<T> judge_envelope(Result<ApiEnvelope<T>> envelope) {
  // A failed read is reported before the code is looked at, so the server's own message is used
  // only when "data" could be read as its record too.
  if (!envelope) return fail(envelope.error().context("配置下发：无法解析配置服务器响应"));
  if (envelope->code != kSuccessCode) {
    return fail("配置下发：配置服务器返回错误：" + envelope->message);
  }
  return std::move(envelope->data);
}

// The pointer leads into v, so v must outlive it. Null means that v is not an object or lacks the
// key; a member holding JSON null still gives a pointer, which is why callers test the type as
// well.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Json* success_data(const Json& reply) {
  if (!reply_code_is_success(reply)) return nullptr;
  return member(reply, "data");
}

std::string trim_ws(const std::string& s) {
  return json_text::trim_unicode(s);
}

}  // namespace

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // Kept apart from the signed case so that numbers above 9223372036854775807 are printed as
    // they stand and not as negative ones.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return json_text::describe_float(v.get<double>());
    case Json::value_t::string:
      return json_text::describe_string(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

Result<std::int64_t> i64_from_value(const Json& v) {
  // The unsigned kind has to be tested first, because is_number_integer() is true for it as well.
  // Without this branch 9223372036854775808 would wrap to a negative number instead of being
  // refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Floating-point numbers end here even when whole: 5.0 is not taken for 5.
  return fail(invalid_type(v, "i64"));
}

// A last_updated that is missing and one that is null both end as nullopt. The spelling
// "lastUpdated" is an unknown key to this strict reader and is ignored; parse_all_configs_reply
// does accept it.
Result<ServerSummary> server_summary_from_value(const Json& v) {
  using S = ServerSummary;
  return read_record<S>(v, "struct ServerSummary", "struct ServerSummary with 3 elements",
                        {
                            {"server_id", false,
                             [](const Json& x, S& s) -> Status {
                               auto t = text_from_value(x);
                               if (!t) return fail(t.error());
                               s.server_id = std::move(*t);
                               return {};
                             }},
                            {"server_name", false,
                             [](const Json& x, S& s) -> Status {
                               auto t = text_from_value(x);
                               if (!t) return fail(t.error());
                               s.server_name = std::move(*t);
                               return {};
                             }},
                            {"last_updated", true,
                             [](const Json& x, S& s) -> Status {
                               auto t = optional_text_from_value(x);
                               if (!t) return fail(t.error());
                               s.last_updated = std::move(*t);
                               return {};
                             }},
                        });
}

Result<ConfigListData> config_list_data_from_value(const Json& v) {
  using D = ConfigListData;
  return read_record<D>(v, "struct ConfigListData", "struct ConfigListData with 1 element",
                        {{"configs", false, [](const Json& x, D& d) -> Status {
                            // Needed before the loop: iterating a JSON null visits nothing, so
                            // {"configs":null} would pass as an empty list, and iterating an
                            // object would visit its member values.
                            if (!x.is_array()) return fail(invalid_type(x, "a sequence"));
                            for (const auto& el : x) {
                              // One unreadable element fails the whole list, where the tolerant
                              // reader would skip it.
                              auto s = server_summary_from_value(el);
                              if (!s) return fail(s.error());
                              d.configs.push_back(std::move(*s));
                            }
                            return {};
                          }}});
}

// Both {"server_time":240000} and [240000] give 240000; text such as "240000" is refused.
Result<ServerTimeData> server_time_data_from_value(const Json& v) {
  using D = ServerTimeData;
  return read_record<D>(v, "struct ServerTimeData", "struct ServerTimeData with 1 element",
                        {{"server_time", false, [](const Json& x, D& d) -> Status {
                            auto t = i64_from_value(x);
                            if (!t) return fail(t.error());
                            d.server_time = *t;
                            return {};
                          }}});
}

// Both members are taken as plain text. Whether they are hexadecimal is found out later, in
// decrypt_node_config.
Result<EncryptedConfigData> encrypted_config_data_from_value(const Json& v) {
  using D = EncryptedConfigData;
  return read_record<D>(v, "struct EncryptedConfigData",
                        "struct EncryptedConfigData with 2 elements",
                        {
                            {"encrypted_config", false,
                             [](const Json& x, D& d) -> Status {
                               auto t = text_from_value(x);
                               if (!t) return fail(t.error());
                               d.encrypted_config = std::move(*t);
                               return {};
                             }},
                            {"auth_tag", false,
                             [](const Json& x, D& d) -> Status {
                               auto t = text_from_value(x);
                               if (!t) return fail(t.error());
                               d.auth_tag = std::move(*t);
                               return {};
                             }},
                        });
}

// The header declares this template without a body, so it links only for the records specialised
// here. A new data record needs its own specialisation beside these.
template <>
Result<ApiEnvelope<ConfigListData>> api_envelope_from_value(const Json& v) {
  return envelope_from_value<ConfigListData>(v, &config_list_data_from_value);
}
template <>
Result<ApiEnvelope<ServerTimeData>> api_envelope_from_value(const Json& v) {
  return envelope_from_value<ServerTimeData>(v, &server_time_data_from_value);
}
template <>
Result<ApiEnvelope<EncryptedConfigData>> api_envelope_from_value(const Json& v) {
  return envelope_from_value<EncryptedConfigData>(v, &encrypted_config_data_from_value);
}

// Keeps the entries as sent: names are neither merged nor limited in number, as they are in
// parse_all_configs_reply.
Result<std::vector<ServerSummary>> parse_config_list_envelope(const Json& reply) {
  auto data = judge_envelope(api_envelope_from_value<ConfigListData>(reply));
  if (!data) return fail(data.error());
  return std::move(data->configs);
}

Result<std::int64_t> parse_server_time_envelope(const Json& reply) {
  auto data = judge_envelope(api_envelope_from_value<ServerTimeData>(reply));
  if (!data) return fail(data.error());
  return data->server_time;
}

Result<EncryptedConfigData> parse_encrypted_config_envelope(const Json& reply) {
  return judge_envelope(api_envelope_from_value<EncryptedConfigData>(reply));
}

bool reply_code_is_success(const Json& reply) {
  const Json* code = member(reply, "code");
  if (!code) return false;
  // Each integer kind is compared in its own type, so nothing is converted on the way. The literal
  // repeats kSuccessCode and has to change with it. The text "10000" and the float 10000.0 do not
  // count as success.
  if (code->is_number_unsigned()) return code->get<std::uint64_t>() == 10000;
  if (code->is_number_integer()) return code->get<std::int64_t>() == kSuccessCode;
  return false;
}

// An empty device name is returned as found; nullopt means that the reply failed or holds no name
// as text.
std::optional<std::string> parse_machine_code_detail_reply(const Json& reply) {
  const Json* data = success_data(reply);
  if (!data) return std::nullopt;
  const Json* name = member(*data, "device_name");
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::optional<LatestClientVersion> parse_latest_version_reply(const Json& reply) {
  const Json* data = success_data(reply);
  if (!data) return std::nullopt;
  const Json* version = member(*data, "latest_version");
  const Json* url = member(*data, "download_url");
  // Version and address are taken together or not at all, so a stored version has the download
  // address from the same reply.
  if (!version || !version->is_string() || !url || !url->is_string()) return std::nullopt;
  return LatestClientVersion{version->get<std::string>(), url->get<std::string>()};
}

// An empty "configs" array gives an empty list, which the caller stores, while nullopt makes it
// leave the stored list alone.
std::optional<std::vector<ServerSummary>> parse_all_configs_reply(const Json& reply) {
  const Json* data = success_data(reply);
  if (!data) return std::nullopt;
  const Json* configs = member(*data, "configs");
  if (!configs || !configs->is_array()) return std::nullopt;
  std::vector<ServerSummary> list;
  std::unordered_map<std::string, std::size_t> by_name;  // trimmed name -> its entry in list
  for (const auto& el : *configs) {
    const Json* id = member(el, "server_id");
    const Json* name = member(el, "server_name");
    // An element that is not an object ends here too, since member() gives null for it.
    if (!id || !id->is_string() || !name || !name->is_string()) continue;
    const Json* mark = member(el, "last_updated");
    // The second spelling is tried only when the first key is absent: a last_updated of null
    // leaves the entry unmarked even beside a filled lastUpdated.
    if (!mark) mark = member(el, "lastUpdated");
    ServerSummary entry{id->get<std::string>(), name->get<std::string>(), std::nullopt};
    if (mark && mark->is_string()) entry.last_updated = mark->get<std::string>();
    // Trimming serves the comparison alone. " A" and "A" share one entry, which shows the name as
    // the winning element spelled it.
    std::string trimmed = trim_ws(entry.server_name);
    // Looked up before the limit is tested, so a name already listed can still get a newer entry
    // once the list is full.
    auto found = by_name.find(trimmed);
    if (found == by_name.end()) {
      // Every state event carries the list: a hostile reply cannot make it unbounded.
      if (list.size() >= kMaxNodeListEntries) continue;
      // The index is taken before the push, when list.size() is the place the entry is about to
      // get. An index stays valid when the vector grows; a pointer would not.
      by_name.emplace(std::move(trimmed), list.size());
      list.push_back(std::move(entry));
      continue;
    }
    ServerSummary* kept = &list[found->second];
    // The newest mark wins, the later entry wins a tie, and an unmarked entry loses to any later
    // one. std::string compares bytes as unsigned, a prefix being the smaller.
    bool replace =
        !kept->last_updated || (entry.last_updated && *entry.last_updated >= *kept->last_updated);
    // Marks compare as text: "2024-01-10" replaces "2024-01-09", yet "9" also beats "10", so marks
    // follow time only when written in a fixed-width form. The winner is assigned in place and
    // keeps the position where its name first appeared.
    if (replace) *kept = std::move(entry);
  }
  return list;
}

}  // namespace zul
