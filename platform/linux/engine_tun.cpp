/*
 * Adapts the platform's TUN device to the adapter interface that the engine calls. The factory
 * turns the engine's configuration into device settings, and the wrapper it returns forwards calls
 * to the device. The factory also files each device under its interface index, because a route
 * request carries only that index. Wrappers own the devices while the factory merely observes
 * them, so routes can be added only while a device is still held elsewhere.
 */
#include "platform/engine_tun.h"

#include <map>
#include <mutex>

#include "platform/tun.h"

namespace zul::platform {
namespace {

class LinuxTun final : public wexo::TunDevice {
 public:
  explicit LinuxTun(std::shared_ptr<platform::TunDevice> dev) : dev_(std::move(dev)) {}
  wexo::Result<std::string> name() const override { return dev_->name(); }
  wexo::Result<std::string> version() const override { return dev_->driver_version(); }
  wexo::Result<std::uint32_t> interface_index() const override { return dev_->index(); }
  wexo::Status write(std::span<const std::uint8_t> packet) override { return dev_->send(packet); }
  bool merges_segments() const override { return dev_->offloads(); }
  // Takes the same path as write, but with both optional arguments of send set to true.
  wexo::Status write_verified(std::span<const std::uint8_t> packet) override {
    return dev_->send(packet, true, true);
  }
  wexo::Status flush() override { return dev_->flush(); }
  wexo::Result<std::size_t> receive(std::span<std::uint8_t> buffer) override {
    return dev_->receive(buffer);
  }
  bool has_pending() const override { return dev_->has_pending(); }
  std::size_t pending_len() const override { return dev_->pending_len(); }
  bool readable() const override { return dev_->readable(); }
  wexo::Status enable() override { return dev_->enable(); }
  void shutdown() override { dev_->shutdown(); }

 private:
  std::shared_ptr<platform::TunDevice> dev_;
};

class LinuxTunFactory final : public wexo::TunDeviceFactory {
 public:
  wexo::Result<wexo::TunDevicePtr> create_tun_device(const wexo::DeviceConfig& c) override {
    TunSettings s;
    // Without a configured name, the default in TunSettings stands.
    if (c.device_name) s.name = *c.device_name;
    s.address = c.virtual_ip.to_uint();
    s.netmask = c.virtual_netmask.to_uint();
    s.mtu = c.mtu;
    auto dev = platform::TunDevice::create(s);
    if (!dev) return wexo::fail(dev.error());
    std::lock_guard lock(mutex_);
    // The weak reference lets the device go away with its last owner. A new device with a reused
    // index replaces the old entry.
    devices_[(*dev)->index()] = *dev;
    return std::make_shared<LinuxTun>(*dev);
  }
  wexo::Status add_route(std::uint32_t index, wexo::Ipv4 dest, wexo::Ipv4 mask) override {
    // The strong reference taken under the lock keeps the device alive during add_route, which
    // runs after the lock is released. An expired entry leaves it null and is reported like an
    // unknown index.
    std::shared_ptr<platform::TunDevice> dev;
    {
      std::lock_guard lock(mutex_);
      if (auto it = devices_.find(index); it != devices_.end()) dev = it->second.lock();
    }
    if (!dev)
      return wexo::fail(wexo::Error::not_found("no adapter with index " + std::to_string(index)));
    return dev->add_route(dest.to_uint(), mask.to_uint());
  }

 private:
  std::mutex mutex_;  // guards devices_
  std::map<std::uint32_t, std::weak_ptr<platform::TunDevice>> devices_;
};

}  // namespace

std::shared_ptr<wexo::TunDeviceFactory> linux_tun_factory() {
  return std::make_shared<LinuxTunFactory>();
}

}  // namespace zul::platform
