#include "src/wexo_manager.h"

#include "src/locked.h"

namespace zul {

// The running engine session. It carries more once the engine is wired in; the manager needs
// only the node name here.
struct EngineSession {
  std::string server_name;
};

struct WexoManager::Cells {
  Locked<std::optional<std::shared_ptr<EngineSession>>> session;
  Locked<AppHandlePtr> app;
  Locked<std::optional<RuntimeStateStore>> runtime;
};

WexoManager::WexoManager() : cells_(std::make_shared<Cells>()) {}
WexoManager::~WexoManager() = default;

void WexoManager::set_app_handle(AppHandlePtr app) {
  cells_->app.set(std::move(app));
}

void WexoManager::link_runtime_state(RuntimeStateStore store) {
  cells_->runtime.set(std::move(store));
}

CommandResult WexoManager::set_session_server_name(std::string name) {
  return cells_->session.with([&](std::optional<std::shared_ptr<EngineSession>>& s) {
    if (!s) return CommandResult::failure(kNoRunningEngine);
    (*s)->server_name = std::move(name);
    return CommandResult::ok();
  });
}

Status WexoManager::stop_kernel() {
  auto session = cells_->session.exchange(std::nullopt);
  if (!session) return fail(kNoRunningEngine);
  return {};
}

}  // namespace zul
