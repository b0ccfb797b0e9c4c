/*
 * Forwards calls to the adapter in a shared slot, holding the slot's mutex throughout, so writes
 * and flushes through it run one at a time.
 */
#include "engine/tun_tap_device/device.h"

namespace wexo {

Status write_to_tun(TunDeviceSlot& slot, std::span<const std::uint8_t> packet, bool verified) {
  std::lock_guard lock(slot.mu);
  if (!slot.device) return fail(Error::not_found("not tun device"));
  return verified ? slot.device->write_verified(packet) : slot.device->write(packet);
}

bool tun_merges_segments(TunDeviceSlot& slot) {
  std::lock_guard lock(slot.mu);
  return slot.device && slot.device->merges_segments();
}

Status flush_tun(TunDeviceSlot& slot) {
  std::lock_guard lock(slot.mu);
  // With no adapter nothing can be held back, so this succeeds.
  if (!slot.device) return {};
  return slot.device->flush();
}

}  // namespace wexo
