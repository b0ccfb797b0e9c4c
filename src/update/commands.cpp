// The self-update command bodies.
#include "src/core/command_bodies.h"
#include "src/update/check.h"
#include "src/update/download.h"
#include "src/update/launch.h"

namespace zul {

Result<UpdateCheckResult> check_for_updates(const AppHandlePtr&, AppState& state) {
  return run_update_check(state);
}
Result<CommandResult> download_update(const AppHandlePtr& app, AppState& state) {
  // Refused before run_download is entered, so a copy managed by the system's packages neither
  // sends a request nor touches the update state.
  if (installed_by_system_package()) {
    return CommandResult::failure(std::string("更新下载：") + kSystemPackageText);
  }
  return run_download(app, state);
}
Result<CommandResult> install_update(const AppHandlePtr& app, AppState& state) {
  // The spawner is owned here and only lent to run_install, which makes the system package check
  // itself.
  auto spawner = platform::shell_installer_spawner();
  return run_install(app, state, *spawner);
}

}  // namespace zul
