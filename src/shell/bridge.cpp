#include "src/shell/bridge.h"

#include "src/core/json_limits.h"
#include "src/core/log.h"

namespace zul::shell {

wexo::expected<BridgeRequest, BridgeParseError> parse_bridge_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) {
    return wexo::fail(BridgeParseError{std::nullopt, "bridge message too large"});
  }
  bool too_deep = false;
  Json msg = parse_json_bounded<Json>(text, too_deep);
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
  return req;
}

std::string reply_text(const Json& id, const Reply& reply) {
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = reply.ok;
  out[reply.ok ? "value" : "error"] = reply.value;
  // Texts that cannot be encoded (a command echoing broken UTF-8) are replaced, not thrown.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_text(std::string_view event, const Json& payload) {
  Json out = Json::object();
  out["event"] = event;
  out["payload"] = payload;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Bridge::handle(std::string_view text, Send send) {
  auto req = parse_bridge_message(text);
  if (!req) {
    if (req.error().id) {
      send(reply_text(*req.error().id, Reply::reject(req.error().text)));
    } else {
      log::target("zul_client_lib::shell")->warn("忽略无法识别的页面消息：{}", req.error().text);
    }
    return;
  }
  Json id = req->id;
  if (req->cmd.find('|') != std::string::npos) {
    auto r = window_ops_ ? window_ops_(req->cmd) : std::nullopt;
    send(reply_text(id, r ? *r : Reply::reject(Dispatcher::command_not_found_text(req->cmd))));
    return;
  }
  std::string name = req->cmd;
  bool known = dispatcher_.invoke(
      InvokeCall{name, std::move(req->args), [id, send](Reply r) { send(reply_text(id, r)); }});
  if (!known) send(reply_text(id, Reply::reject(Dispatcher::command_not_found_text(name))));
}

}  // namespace zul::shell
