#include "src/shell/bridge_message.h"

#include <algorithm>

#include "src/core/json_limits.h"

namespace zul::shell {
namespace {

// The refusal of a message that gives some key twice. The parsed message holds only the last of
// them, so taking it would act on a value the sender may not have meant (an id answered as
// another, a setting stored from the second of two values). A repeat inside an argument is told
// as that argument's fault, as the command's own readers tell theirs.
std::string repeated_key_text(const RepeatedKeys& repeats, const std::string& cmd,
                              const Json& args) {
  const auto& [path, keys] = *repeats.begin();
  const std::string& key = keys.front();
  if (!path.empty() && path[0] == "args" && args.is_object()) {
    const std::string& arg = path.size() >= 2 ? path[1] : key;
    return "invalid args `" + arg + "` for command `" + cmd + "`: duplicate field `" + key + "`";
  }
  return "bridge message repeats the key `" + key + "`";
}

}  // namespace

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
  // Of two ids, neither can be trusted to be the caller's: the message cannot be answered.
  if (auto top = repeats.find({});
      top != repeats.end() &&
      std::find(top->second.begin(), top->second.end(), "id") != top->second.end()) {
    return wexo::fail(BridgeParseError{std::nullopt, "bridge message repeats the key `id`"});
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
  if (!repeats.empty()) {
    return wexo::fail(BridgeParseError{*id, repeated_key_text(repeats, req.cmd, req.args)});
  }
  return req;
}

}  // namespace zul::shell
