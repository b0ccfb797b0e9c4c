// Small system facilities the window and system commands need.
#pragma once

#include <string>

namespace zul::platform {

// Hands one address to the desktop's default handler (xdg-open); true when it accepted it.
bool open_with_default_handler(const std::string& target);

// Whether this process may configure network interfaces: effective CAP_NET_ADMIN or euid 0.
bool has_network_admin();

}  // namespace zul::platform
