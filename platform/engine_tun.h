// The engine's virtual adapter on Linux: wexo's adapter interface over the TUN layer.
#pragma once

#include <memory>

#include "engine/tun_tap_device/device.h"

namespace zul::platform {

std::shared_ptr<wexo::TunDeviceFactory> linux_tun_factory();

}  // namespace zul::platform
