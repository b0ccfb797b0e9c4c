// Reading one page message of the bridge: {"id":n,"cmd":"name","args":{...}}. Kept apart from the
// bridge itself so it depends on nothing but the JSON library.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/expected.h"
#include "src/core/records.h"

namespace zul::shell {

// The largest page message the transports accept.
inline constexpr std::size_t kMaxBridgeMessage = 4 * 1024 * 1024;

struct BridgeRequest {
  Json id;
  std::string cmd;
  Json args;  // an empty object when the message had none
  // Keys given twice in the object of an argument, by the argument's key.
  std::map<std::string, std::vector<std::string>> repeated = {};
};

struct BridgeParseError {
  std::optional<Json> id;  // set when the message carried a usable id, so it can be answered
  std::string text;
};

wexo::expected<BridgeRequest, BridgeParseError> parse_bridge_message(std::string_view text);

}  // namespace zul::shell
