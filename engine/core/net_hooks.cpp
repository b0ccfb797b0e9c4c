/*
 * Holds the process-wide network layer behind a mutex and falls back to a stub that cannot pin
 * sockets and lists no interfaces.
 */
#include "engine/core/net_hooks.h"

#include <mutex>

namespace wexo {

namespace {
class NoHooks : public NetHooks {
 public:
  Status pin_ipv4_socket(int, std::uint32_t index) override {
    return fail(Error::other("interface pinning is not available"));
  }
  Result<std::vector<InterfaceEntry>> list_interfaces() override {
    return std::vector<InterfaceEntry>{};
  }
};

std::mutex g_mu;  // guards g_hooks
std::shared_ptr<NetHooks> g_hooks;
}  // namespace

void set_net_hooks(std::shared_ptr<NetHooks> hooks) {
  std::lock_guard lock(g_mu);
  g_hooks = std::move(hooks);
}

// The returned pointer shares ownership, so a layer in use survives its replacement by
// set_net_hooks.
std::shared_ptr<NetHooks> net_hooks() {
  std::lock_guard lock(g_mu);
  if (!g_hooks) g_hooks = std::make_shared<NoHooks>();
  return g_hooks;
}

}  // namespace wexo
