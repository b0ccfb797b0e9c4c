// Reading one page message of the bridge: {"id":n,"cmd":"name","args":{...}}. Kept apart from the
// bridge itself so it depends on nothing but the JSON library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/expected.h"
#include "src/core/records.h"

namespace zul::shell {

// The largest page message the transports accept.
inline constexpr std::size_t kMaxBridgeMessage = 4 * 1024 * 1024;

struct BridgeRequest {
  Json id;
  std::string cmd;
  Json args;  // an empty object when the message had none
};

struct BridgeParseError {
  std::optional<Json> id;  // set when the message carried a usable id, so it can be answered
  std::string text;
};

// A message that gives any key twice, in any object of it, is refused: answered when its id was
// given once, else not.
wexo::expected<BridgeRequest, BridgeParseError> parse_bridge_message(std::string_view text);

}  // namespace zul::shell
