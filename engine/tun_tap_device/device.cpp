#include "engine/tun_tap_device/device.h"

namespace wexo {

Status write_to_tun(TunDeviceSlot& slot, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(slot.mu);
  if (!slot.device) return fail(Error::not_found("not tun device"));
  return slot.device->write(packet);
}

Status flush_tun(TunDeviceSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.device) return {};
  return slot.device->flush();
}

}  // namespace wexo
