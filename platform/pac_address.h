// The address of this client's PAC script: the local proxy serves it there, and the desktop's
// proxy settings recognise it by the same path and query when they switch back.
#pragma once

#include <string_view>

namespace zul::platform {

// This client's PAC address carries this path and query, on whatever port.
inline constexpr std::string_view kOwnPacPath = "/zul-proxy.pac";
inline constexpr std::string_view kOwnPacQuery = "source=zul";

// Whether a proxy configuration address is one this client set (path and query, any port).
inline bool is_own_pac_url(std::string_view url) {
  return url.find(kOwnPacPath) != std::string_view::npos &&
         url.find(kOwnPacQuery) != std::string_view::npos;
}

}  // namespace zul::platform
