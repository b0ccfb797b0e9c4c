/*
 * Opens the TUN device once to tell usable, forbidden and unavailable apart.
 */
#include "platform/tun_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul::platform {

TunCheck check_tun_device(const std::filesystem::path& device, std::string& error) {
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return TunCheck::Usable;
  }
  // Saved before the string work below, which may overwrite errno.
  int err = errno;
  error = "无法打开 TUN 设备 " + device.string() + "：" + std::strerror(err);
  return (err == EACCES || err == EPERM) ? TunCheck::NoPermission : TunCheck::Unavailable;
}

}  // namespace zul::platform
