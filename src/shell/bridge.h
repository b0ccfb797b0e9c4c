// The page bridge, shared by both transports. One JSON text per message:
//   page -> native  {"id":n,"cmd":"name","args":{...}}      ("args" may be left out)
//   native -> page  {"id":n,"ok":true,"value":...}  or  {"id":n,"ok":false,"error":"text"}
//   native -> page  {"event":"name","payload":...}          (to every page; pages filter)
// Every call with a readable id gets exactly one reply, so no page promise is left hanging.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/command_table.h"
#include "src/shell/bridge_message.h"

namespace zul::shell {

// Window operations that are not IPC commands; the window's capability grants only minimise.
inline constexpr std::string_view kMinimizeCommand = "window|minimize";

std::string reply_text(const Json& id, const Reply& reply);
std::string event_text(std::string_view event, const Json& payload);

class Bridge {
 public:
  using Send = std::function<void(std::string)>;
  // Carries out an operation of the transport itself (a name with "|": the page's own window,
  // the browser page's notices); nullopt: not an operation the page may ask for.
  using WindowOps = std::function<std::optional<Reply>(std::string_view op, const Json& args)>;

  Bridge(Dispatcher& dispatcher, WindowOps window_ops)
      : dispatcher_(dispatcher), window_ops_(std::move(window_ops)) {}

  // Handles one page message; the reply goes through send, from whichever thread completes
  // the call (at once for inline commands, later from a worker for tasks).
  void handle(std::string_view text, Send send);

 private:
  Dispatcher& dispatcher_;
  WindowOps window_ops_;
};

}  // namespace zul::shell
