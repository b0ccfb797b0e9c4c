/*
 * Answers the peer commands with a not_built error naming the command; no argument is read, so
 * nothing is pinged or sent.
 */
#include "src/command_bodies.h"

namespace zul {

Result<PingResult> ping_server(std::string) {
  return fail(not_built("ping_server"));
}
Result<SpeedTestResult> speed_test_servers(AppState&, SpeedTestRequest) {
  return fail(not_built("speed_test_servers"));
}
Result<CommandResult> send_tap(TapRequest) {
  return fail(not_built("send_tap"));
}
Result<CommandResult> send_private_message(PrivateMessageRequest) {
  return fail(not_built("send_private_message"));
}

}  // namespace zul
