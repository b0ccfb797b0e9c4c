// An adapter that records what it is given, for tests and for the engine driver on machines
// without an adapter layer.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/tun_tap_device/device.h"

namespace wexo {

class FakeTunDevice : public TunDevice {
 public:
  explicit FakeTunDevice(DeviceConfig config) : config_(std::move(config)) {}
  Result<std::string> name() const override { return config_.device_name.value_or("wexo-tun"); }
  Result<std::string> version() const override { return std::string("fake"); }
  Result<std::uint32_t> interface_index() const override { return 1u; }
  Status write(std::span<const std::uint8_t> packet) override;
  // Hands out packets queued with inject(); blocks until one arrives or shutdown().
  Result<std::size_t> receive(std::span<std::uint8_t> buffer) override;
  Status enable() override;
  void shutdown() override;
  void inject(std::vector<std::uint8_t> packet);
  const DeviceConfig& config() const { return config_; }
  std::vector<std::vector<std::uint8_t>> written();

 private:
  DeviceConfig config_;
  std::mutex mu_;  // guards written_, inbound_ and down_
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::deque<std::vector<std::uint8_t>> inbound_;
  bool down_ = false;
};

class FakeTunFactory : public TunDeviceFactory {
 public:
  struct RouteAdded {
    std::uint32_t index;
    Ipv4 dest;
    Ipv4 mask;
  };
  Result<TunDevicePtr> create_tun_device(const DeviceConfig& config) override;
  Status add_route(std::uint32_t index, Ipv4 dest, Ipv4 mask) override;
  std::vector<std::shared_ptr<FakeTunDevice>> created();
  std::vector<RouteAdded> routes();
  // The next creation fails with this text.
  void fail_next(std::string text);

 private:
  std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<FakeTunDevice>> created_;
  std::vector<RouteAdded> routes_;
  std::optional<std::string> fail_next_;
};

}  // namespace wexo
