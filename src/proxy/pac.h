// The PAC script that tells the desktop which hosts go through the local proxy, and the replies
// of the PAC service that serves it on its own loopback listener.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/pac_address.h"

namespace zul {

inline constexpr std::string_view kPacNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// http://127.0.0.1:PORT/zul-proxy.pac?source=zul
std::string pac_url(unsigned short port);
// Whether a proxy configuration address is one this client set (platform/pac_address.h).
using platform::is_own_pac_url;

// One JavaScript condition that matches a host against the patterns ("*.d" also matches d).
std::string pac_host_condition(std::span<const std::string_view> patterns);
// The whole script; proxy_address is "127.0.0.1:PORT" (an IPv6 address in brackets).
std::string build_pac_script(std::span<const std::string_view> proxied,
                             std::span<const std::string_view> direct,
                             std::string_view proxy_address);
// The reply to a request whose head (and whatever followed it) is `request`.
std::string pac_reply(std::string_view request, const std::string& script);

}  // namespace zul
