// The configuration server's reply records and their readers. Every reply is an envelope
// {"code", "message", "data"} (code 10000 = success) around one data record. The strict readers
// read the generic JSON value the request returns (each key once, keys in ascending byte order):
// exact keys, no conversion between JSON types, missing fields reported in declaration order,
// and an array of the fields in declaration order accepted beside the object form. The tolerant
// readers serve the commands that hand the whole reply to the page and copy a part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/core/error.h"
#include "src/core/records.h"

namespace zul {

inline constexpr std::int64_t kSuccessCode = 10000;

template <class T>
struct ApiEnvelope {
  std::int64_t code = 0;
  std::string message;
  T data;
};

struct ConfigListData {
  std::vector<ServerSummary> configs;
};

struct ServerTimeData {
  std::int64_t server_time = 0;
};

struct EncryptedConfigData {
  std::string encrypted_config;
  std::string auth_tag;
};

// How a found value is named in "invalid type: {}, expected {}".
std::string describe_value(const Json& v);

Result<std::int64_t> i64_from_value(const Json& v);
Result<ServerSummary> server_summary_from_value(const Json& v);
Result<ConfigListData> config_list_data_from_value(const Json& v);
Result<ServerTimeData> server_time_data_from_value(const Json& v);
Result<EncryptedConfigData> encrypted_config_data_from_value(const Json& v);
// The envelope over one of the three data records (ConfigListData, ServerTimeData,
// EncryptedConfigData), its "data" read with that record's reader.
template <class T>
Result<ApiEnvelope<T>> api_envelope_from_value(const Json& v);

// Envelope handlers: the data of a code-10000 envelope, else "配置下发：..." failures.
Result<std::vector<ServerSummary>> parse_config_list_envelope(const Json& reply);
Result<std::int64_t> parse_server_time_envelope(const Json& reply);
Result<EncryptedConfigData> parse_encrypted_config_envelope(const Json& reply);

// True when the reply is an object whose "code" is the JSON integer 10000.
bool reply_code_is_success(const Json& reply);
std::optional<std::string> parse_machine_code_detail_reply(const Json& reply);
std::optional<LatestClientVersion> parse_latest_version_reply(const Json& reply);
// The node list, one entry per trimmed name (the newest mark winning), at most
// kMaxNodeListEntries names (later new names are left out).
inline constexpr std::size_t kMaxNodeListEntries = 1000;
std::optional<std::vector<ServerSummary>> parse_all_configs_reply(const Json& reply);

}  // namespace zul
