/*
 * Turns one page message into a call and its outcome into one JSON text. Bridge::handle parses the
 * text, routes it by command name to the window operations or the dispatcher, and passes the
 * encoded reply to send.
 */
#include "src/shell/bridge.h"

#include "src/core/log.h"

namespace zul::shell {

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
  // A name containing "|" never reaches the dispatcher; a missing handler and a nullopt result
  // both give the page the same command-not-found error.
  if (req->cmd.find('|') != std::string::npos) {
    auto r = window_ops_ ? window_ops_(req->cmd, req->args) : std::nullopt;
    send(reply_text(id, r ? *r : Reply::reject(Dispatcher::command_not_found_text(req->cmd))));
    return;
  }
  std::string name = req->cmd;
  // The callback holds its own copies of id and send, since it may run after handle has returned.
  bool known = dispatcher_.invoke(
      InvokeCall{name, std::move(req->args), [id, send](Reply r) { send(reply_text(id, r)); }});
  if (!known) send(reply_text(id, Reply::reject(Dispatcher::command_not_found_text(name))));
}

}  // namespace zul::shell
