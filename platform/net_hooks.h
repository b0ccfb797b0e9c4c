// The transport's interface pinning and listing on Linux (SO_BINDTOIFINDEX, getifaddrs).
#pragma once

namespace zul::platform {

// Installs the Linux layer into the engine; call once before any engine starts.
void install_net_hooks();

}  // namespace zul::platform
