// The engine manager: at most one running engine session.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/error.h"
#include "src/replies.h"
#include "src/runtime_state.h"
#include "src/shell/app_handle.h"

namespace zul {

inline constexpr const char* kNoRunningEngine = "没有正在运行的内核";

struct EngineSession;

class WexoManager {
 public:
  WexoManager();
  ~WexoManager();

  void set_app_handle(AppHandlePtr app);
  void link_runtime_state(RuntimeStateStore store);

  // Replaces the node name of the running session; "没有正在运行的内核" without one.
  CommandResult set_session_server_name(std::string name);
  // Takes the running session out and stops its engine (bounded wait).
  Status stop_kernel();

 private:
  struct Cells;
  std::shared_ptr<Cells> cells_;
};

}  // namespace zul
