#include "src/shell/headless.h"

#include "src/core/log.h"

namespace zul {

Status HeadlessApp::emit(std::string_view event, const Json& payload) {
  log::target("zul_client_lib::shell")->debug("event {} {}", event, payload.dump());
  return {};
}

Status HeadlessApp::show_notification(const std::string& title, const std::string& body) {
  // Without a desktop only the fact is logged: the texts may be a peer's private message.
  log::target("zul_client_lib::notification")->info("一条通知未能显示：没有桌面");
  return {};
}

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mutex_);
  if (!code_) code_ = code;
  cv_.notify_all();
}

int HeadlessApp::wait_for_exit() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return code_.has_value(); });
  return *code_;
}

}  // namespace zul
