// The adapter helper: creates the adapter with its routes after a registration and keeps the
// current adapter in the slot the receive path writes to. The adapter's read session belongs to
// the adapter layer; here a session is the adapter being in the slot.
#pragma once

#include "engine/core/callback.h"
#include "engine/tun_tap_device/device.h"

namespace wexo {

class TunDeviceHelper {
 public:
  TunDeviceHelper() = default;
  TunDeviceHelper(TunDeviceFactoryPtr factory, TunDeviceSlotPtr slot)
      : factory_(std::move(factory)), slot_(std::move(slot)) {}
  // Ends the running session, if any.
  void stop();
  Status start(TunDevicePtr device, bool allow_wire_guard);
  // Creates the adapter and adds its routes; a failed creation is FailedToCrateDevice, a failed
  // route a Warn reported through the callback.
  Result<TunDevicePtr> create_device(const DeviceConfig& config, EngineCallback& callback);
  const TunDeviceSlotPtr& slot() const { return slot_; }

 private:
  TunDeviceFactoryPtr factory_;
  TunDeviceSlotPtr slot_;
};

}  // namespace wexo
