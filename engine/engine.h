// The running engine: engine_new builds it from a Config (ciphers, shared state, sockets and
// channel threads, scheduler, first server connection attempt, maintenance start) and returns
// the handle through which the owner queries and stops it. Dropping the handle stops it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/channel/context.h"
#include "engine/core/callback.h"
#include "engine/core/config.h"
#include "engine/core/device.h"
#include "engine/nat/nat.h"
#include "engine/tun_tap_device/device.h"
#include "engine/util/stop_manager.h"

namespace wexo {

struct NatUpkeep;

// The engine's own NAT description and how many NAT-type tests have ended with a result.
struct NatStatus {
  NatInfo info;
  std::uint64_t tests_done = 0;
};

class WexoEngine {
 public:
  WexoEngine(std::shared_ptr<StopManager> sm, CurrentDevicePtr device, PeerDeviceListPtr list,
             ChannelContextPtr context, Config config, std::shared_ptr<NatUpkeep> nat);
  WexoEngine(const WexoEngine&) = delete;
  WexoEngine& operator=(const WexoEngine&) = delete;
  ~WexoEngine() { stop(); }

  bool is_stopped() const { return stop_manager_->worker_count() == 0; }
  bool wait_stop(std::chrono::nanoseconds limit) { return stop_manager_->wait_timeout(limit); }
  CurrentDeviceInfo current_device() const { return device_cell_->load(); }
  bool is_connected() const { return current_device().status == ConnectStatus::Connected; }
  std::vector<PeerDeviceInfo> device_list() const { return device_list_->snapshot(); }
  std::uint16_t device_list_epoch() const { return device_list_->get_epoch(); }
  std::optional<Route> route(Ipv4 ip) const;
  // Every peer's paths, best first.
  std::vector<std::pair<std::uint32_t, std::vector<Route>>> route_list() const;
  NatStatus nat_status() const;
  void stop();
  const Config& config() const { return config_; }

 private:
  std::shared_ptr<StopManager> stop_manager_;
  CurrentDevicePtr device_cell_;
  PeerDeviceListPtr device_list_;
  mutable std::mutex context_mu_;  // guards context_slot_
  ChannelContextPtr context_slot_;
  Config config_;
  std::shared_ptr<NatUpkeep> nat_;
};

// `tun_factory` is the adapter layer (platform/ or a fake); `tun_device` a new, empty slot.
Result<std::shared_ptr<WexoEngine>> engine_new(Config config,
                                               std::shared_ptr<EngineCallback> callback,
                                               TunDeviceSlotPtr tun_device,
                                               TunDeviceFactoryPtr tun_factory);

}  // namespace wexo
