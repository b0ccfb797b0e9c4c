#include "engine/tun_tap_device/fake_device.h"

namespace wexo {

Status FakeTunDevice::write(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  written_.emplace_back(packet.begin(), packet.end());
  return {};
}

std::vector<std::vector<std::uint8_t>> FakeTunDevice::written() {
  std::lock_guard lock(mu_);
  return written_;
}

Result<TunDevicePtr> FakeTunFactory::create_tun_device(const DeviceConfig& config) {
  std::lock_guard lock(mu_);
  if (fail_next_) {
    auto text = std::move(*fail_next_);
    fail_next_.reset();
    return fail(Error::other(text));
  }
  auto dev = std::make_shared<FakeTunDevice>(config);
  created_.push_back(dev);
  return TunDevicePtr(dev);
}

Status FakeTunFactory::add_route(std::uint32_t index, Ipv4 dest, Ipv4 mask) {
  std::lock_guard lock(mu_);
  routes_.push_back({index, dest, mask});
  return {};
}

std::vector<std::shared_ptr<FakeTunDevice>> FakeTunFactory::created() {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<FakeTunFactory::RouteAdded> FakeTunFactory::routes() {
  std::lock_guard lock(mu_);
  return routes_;
}

void FakeTunFactory::fail_next(std::string text) {
  std::lock_guard lock(mu_);
  fail_next_ = std::move(text);
}

}  // namespace wexo
