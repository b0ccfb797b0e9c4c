// The transport's interface pinning and listing on Linux (SO_BINDTOIFINDEX, getifaddrs).
#pragma once

#include <cstddef>
#include <memory>

namespace wexo {
class NetHooks;
}

namespace zul::platform {

// Installs the Linux layer into the engine; call once before any engine starts.
void install_net_hooks();

// The Linux layer with receive slots of `slot_bytes` (at most the usual size) instead of room for
// the largest datagram: for tests of what a slot cannot hold.
std::shared_ptr<wexo::NetHooks> net_hooks_with_slots(std::size_t slot_bytes);

}  // namespace zul::platform
