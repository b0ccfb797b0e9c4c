// Start-up check that the TUN device the engine's adapter needs is there and can be opened.
#pragma once

#include <filesystem>
#include <string>

namespace zul::platform {

inline constexpr const char* kTunDevicePath = "/dev/net/tun";

enum class TunCheck {
  Usable,
  NoPermission,  // present, but this process may not open it (no root / CAP_NET_ADMIN rights)
  Unavailable,   // missing, or the kernel offers no TUN driver
};

// Opens the device for reading and writing and closes it again; error names the device and the
// reason when it is not usable.
TunCheck check_tun_device(const std::filesystem::path& device, std::string& error);

}  // namespace zul::platform
