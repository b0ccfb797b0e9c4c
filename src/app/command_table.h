// The IPC command table and its dispatch. Every call is answered exactly once: resolved with a
// JSON reply, or rejected with a text. Twelve commands run inline on the delivering thread;
// the others run as tasks on the runtime's blocking pool.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app_state.h"

namespace zul {

struct Reply {
  bool ok = false;  // false: the call is rejected and value holds the text
  Json value;
  static Reply resolve(Json v) { return {true, std::move(v)}; }
  static Reply reject(std::string text) { return {false, Json(std::move(text))}; }
};

using Resolver = std::function<void(Reply)>;

struct InvokeCall {
  std::string name;
  std::optional<Json> payload;  // nullopt: the call carried raw bytes
  Resolver resolve;
};

enum class Runs { Inline, Task };

class Dispatcher {
 public:
  using Spawner = std::function<void(std::function<void()>)>;

  // Tasks go to the runtime's blocking pool unless a spawner is given (tests run them in place).
  explicit Dispatcher(AppHandlePtr app, Spawner spawner = {});

  // Registers the managed state; calls that need it are rejected until then.
  void manage(AppState state);

  // True when the name is a command, whatever it then answers; false leaves the call to the
  // transport, which rejects it with command_not_found_text.
  bool invoke(InvokeCall call);

  static std::optional<Runs> runs(std::string_view name);
  static const std::vector<std::string>& command_names();
  static std::string command_not_found_text(std::string_view name);

 private:
  AppHandlePtr app_;
  Spawner spawner_;
  Shared<std::optional<AppState>> state_;
};

}  // namespace zul
