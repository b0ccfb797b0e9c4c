#include "engine/tun_tap_device/helper.h"

#include "engine/util/log.h"

namespace wexo {

namespace {
std::shared_ptr<spdlog::logger> lg() {
  static auto l = log::target("wexo::tun_tap_device::create_device");
  return l;
}
}  // namespace

void TunDeviceHelper::stop() {
  TunDevicePtr old;
  {
    std::lock_guard lock(slot_->mu);
    old = std::move(slot_->device);
    slot_->device.reset();
  }
  if (old) {
    log::target("wexo::tun_tap_device")->info("stopping current tun device session");
    old->shutdown();
  }
}

Status TunDeviceHelper::start(TunDevicePtr device, bool) {
  log::target("wexo::tun_tap_device")->info("starting tun device session");
  std::lock_guard lock(slot_->mu);
  slot_->device = std::move(device);
  return {};
}

Result<TunDevicePtr> TunDeviceHelper::create_device(const DeviceConfig& config,
                                                    EngineCallback& callback) {
  if (!factory_) return fail(Error::other("create device no adapter layer"));
  auto dev = factory_->create_tun_device(config);
  if (!dev) return fail(Error::other("create device " + dev.error().message));
  auto index = (*dev)->interface_index();
  if (!index) return *dev;
  if (auto r = factory_->add_route(*index, Ipv4::broadcast(), Ipv4::broadcast()); !r)
    lg()->warn("添加广播路由失败 ={}", r.error().message);
  if (auto r = factory_->add_route(*index, Ipv4({224, 0, 0, 0}), Ipv4({240, 0, 0, 0})); !r)
    lg()->warn("添加组播路由失败 ={}", r.error().message);
  for (const auto& [dest, mask] : config.in_routes) {
    if (auto r = factory_->add_route(*index, dest, mask); !r) {
      lg()->warn("添加路由失败,请检查-i参数是否和现有路由冲突 ={}", r.error().message);
      callback.error(
          ErrorInfo{ErrorType::Warn,
                    "警告！ 添加路由失败,请检查-i参数是否和现有路由冲突 =" + r.error().message,
                    std::nullopt});
    }
  }
  return *dev;
}

}  // namespace wexo
