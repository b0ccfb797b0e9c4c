// Configuration-server replies as the client reads them: nesting bounded before the value is
// built, then every reply reader; the value is copied and printed as the client later does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/config/replies.h"
#include "src/core/json_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (zul::json_nests_deeper_than(text)) return 0;
  auto value = zul::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  zul::Json copy = value;
  (void)copy.dump(-1, ' ', false, zul::Json::error_handler_t::replace);
  (void)zul::parse_config_list_envelope(value);
  (void)zul::parse_server_time_envelope(value);
  (void)zul::parse_encrypted_config_envelope(value);
  (void)zul::reply_code_is_success(value);
  (void)zul::parse_machine_code_detail_reply(value);
  (void)zul::parse_latest_version_reply(value);
  if (auto list = zul::parse_all_configs_reply(value)) {
    if (list->size() > zul::kMaxNodeListEntries) __builtin_trap();
  }
  return 0;
}
