#include "src/shell/bridge_message.h"

#include "src/core/json_limits.h"

namespace zul::shell {

wexo::expected<BridgeRequest, BridgeParseError> parse_bridge_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) {
    return wexo::fail(BridgeParseError{std::nullopt, "bridge message too large"});
  }
  bool too_deep = false;
  RepeatedKeys repeats;
  Json msg = parse_json_bounded<Json>(text, too_deep, kMaxJsonDepth, &repeats);
  if (msg.is_discarded() || !msg.is_object()) {
    return wexo::fail(BridgeParseError{std::nullopt, too_deep
                                                         ? std::string(kJsonTooDeepText)
                                                         : "bridge message is not a JSON object"});
  }
  auto id = msg.find("id");
  if (id == msg.end() || !(id->is_number_integer() || id->is_string())) {
    return wexo::fail(BridgeParseError{std::nullopt, "bridge message without an id"});
  }
  if (too_deep) return wexo::fail(BridgeParseError{*id, std::string(kJsonTooDeepText)});
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return wexo::fail(BridgeParseError{*id, "bridge message without a command name"});
  }
  BridgeRequest req{*id, cmd->get<std::string>(), Json::object()};
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) req.args = *args;
  for (auto& [path, keys] : repeats) {
    if (path.size() == 2 && path[0] == "args") req.repeated[path[1]] = std::move(keys);
  }
  return req;
}

}  // namespace zul::shell
