/*
 * An in-memory adapter and its factory, for driving the engine without a real interface. Injected
 * packets queue up until receive() takes them, and written ones are recorded for later inspection.
 * Each object guards its state with its own mutex, and the inspection calls return copies taken
 * under it.
 */
#include "engine/tun_tap_device/fake_device.h"

#include <algorithm>

namespace wexo {

Status FakeTunDevice::write(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  written_.emplace_back(packet.begin(), packet.end());
  return {};
}

Result<std::size_t> FakeTunDevice::receive(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mu_);
  // Waiting releases the mutex, so inject() and shutdown() can get in and wake the reader.
  cv_.wait(lock, [&] { return down_ || !inbound_.empty(); });
  // Shutdown wins over queued packets: they stay in the queue and can be read after enable().
  if (down_) return fail(Error::other(kInterfaceDisabled));
  auto packet = std::move(inbound_.front());
  inbound_.pop_front();
  // A packet longer than the buffer is cut to fit, and its remainder is lost because it has
  // already left the queue.
  const std::size_t n = std::min(packet.size(), buffer.size());
  std::copy_n(packet.begin(), n, buffer.begin());
  return n;
}

Status FakeTunDevice::enable() {
  std::lock_guard lock(mu_);
  down_ = false;
  return {};
}

void FakeTunDevice::shutdown() {
  std::lock_guard lock(mu_);
  down_ = true;
  cv_.notify_all();
}

void FakeTunDevice::inject(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  inbound_.push_back(std::move(packet));
  cv_.notify_all();
}

std::vector<std::vector<std::uint8_t>> FakeTunDevice::written() {
  std::lock_guard lock(mu_);
  return written_;
}

Result<TunDevicePtr> FakeTunFactory::create_tun_device(const DeviceConfig& config) {
  std::lock_guard lock(mu_);
  // The stored failure is used once: this call reports it and records no device, and the next call
  // succeeds unless a new one is set.
  if (fail_next_) {
    auto text = std::move(*fail_next_);
    fail_next_.reset();
    return fail(Error::other(text));
  }
  auto dev = std::make_shared<FakeTunDevice>(config);
  // The factory keeps a reference to the same device it hands out, so packets can still be
  // injected into it through created().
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
