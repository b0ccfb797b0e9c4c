#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/linux/netlink.h"

namespace zul::platform {
namespace {

wexo::Error os_error(const std::string& what, int err) {
  return wexo::Error::other(what + ": " + std::strerror(err));
}

int prefix_length(std::uint32_t mask) {
  return std::popcount(mask);
}

}  // namespace

bool is_contiguous_netmask(std::uint32_t mask) {
  // A run of leading ones: its complement plus one is a power of two (or zero).
  std::uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

wexo::Result<std::shared_ptr<TunDevice>> TunDevice::create(const TunSettings& settings) {
  if (!is_contiguous_netmask(settings.netmask)) {
    return wexo::fail(wexo::Error::invalid_data("invalid netmask"));
  }
  if (settings.name.empty() || settings.name.size() >= IFNAMSIZ) {
    return wexo::fail(wexo::Error::invalid_data("invalid adapter name " + settings.name));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return wexo::fail(os_error("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, settings.name.data(), settings.name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return wexo::fail(os_error("create adapter " + settings.name, err));
  }
  std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  unsigned index = 0;
  if (int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
    if (::ioctl(s, SIOCGIFINDEX, &ifr) == 0) index = static_cast<unsigned>(ifr.ifr_ifindex);
    ::close(s);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (index == 0 || wake < 0) {
    int err = errno;
    ::close(fd);
    if (wake >= 0) ::close(wake);
    return wexo::fail(os_error("adapter " + name, err));
  }
  std::shared_ptr<TunDevice> dev(new TunDevice(fd, wake, name, index));
  if (auto r = netlink::add_address(index, settings.address, prefix_length(settings.netmask)); !r) {
    return wexo::fail(r.error());
  }
  if (auto r = netlink::set_link(index, settings.mtu, true); !r) return wexo::fail(r.error());
  return dev;
}

TunDevice::~TunDevice() {
  ::close(fd_);
  ::close(wake_fd_);
}

std::string TunDevice::driver_version() const {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string("linux-tun ") + u.release;
}

bool TunDevice::interface_up() const {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), std::min(name_.size(), sizeof ifr.ifr_name - 1));
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
  ::close(s);
  return up;
}

wexo::Result<std::size_t> TunDevice::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The timeout only serves to notice an interface taken down from outside, which a blocked
    // read would never report.
    int n = ::poll(fds, 2, 500);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wexo::fail(os_error("poll adapter", errno));
    if (fds[1].revents & POLLIN) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
    if (n == 0) {
      if (!interface_up()) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
      continue;
    }
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == EIO) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
    return wexo::fail(os_error("read adapter", errno));
  }
}

wexo::Status TunDevice::send(std::span<const std::uint8_t> packet) {
  for (;;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EIO) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
    return wexo::fail(os_error("write adapter", errno));
  }
}

void TunDevice::shutdown() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

wexo::Status TunDevice::enable() {
  std::uint64_t drained = 0;
  while (::read(wake_fd_, &drained, sizeof drained) > 0) {
  }
  if (interface_up()) return {};
  return netlink::set_link(index_, 0, true);
}

wexo::Status TunDevice::add_route(std::uint32_t destination, std::uint32_t mask) {
  if (!is_contiguous_netmask(mask)) return wexo::fail(wexo::Error::invalid_data("invalid netmask"));
  return netlink::add_route(index_, destination & mask, prefix_length(mask));
}

}  // namespace zul::platform
