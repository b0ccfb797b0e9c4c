/*
 * Answers the update commands with a not_built error naming the command; nothing is checked,
 * downloaded or installed.
 */
#include "src/core/command_bodies.h"

namespace zul {

Result<UpdateCheckResult> check_for_updates(const AppHandlePtr&, AppState&) {
  return fail(not_built("check_for_updates"));
}
Result<CommandResult> download_update(const AppHandlePtr&, AppState&) {
  return fail(not_built("download_update"));
}
Result<CommandResult> install_update(const AppHandlePtr&, AppState&) {
  return fail(not_built("install_update"));
}

}  // namespace zul
