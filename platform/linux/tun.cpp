#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/linux/netlink.h"
#include "platform/linux/tun_offload.h"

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

namespace {

// Newer kernels' UDP segmentation offload; older headers lack the names.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

constexpr std::uint32_t kOffloadTxQueue = 8;
constexpr std::uint32_t kPlainTxQueue = 64;

int open_tun(const std::string& name, short flags, ifreq& ifr, int& err) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  ifr = ifreq{};
  ifr.ifr_flags = flags;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool offload_allowed(const TunSettings& settings) {
  const char* env = std::getenv("ZUL_TUN_OFFLOAD");
  return settings.offload && !(env && std::string_view(env) == "off");
}

constexpr short kOffloadFlags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
constexpr short kPlainFlags = IFF_TUN | IFF_NO_PI;

// Opens the adapter with two queues where the kernel allows it, else with one.
int open_queues(const std::string& name, short flags, ifreq& ifr, int& err, int& light_fd) {
  light_fd = -1;
  int fd = open_tun(name, flags | IFF_MULTI_QUEUE, ifr, err);
  if (fd < 0) return open_tun(name, flags, ifr, err);
  // The second queue attaches to the interface the first one made (its name may have been a
  // pattern).
  const std::string made(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  ifreq second{};
  int second_err = 0;
  light_fd = open_tun(made, flags | IFF_MULTI_QUEUE, second, second_err);
  return fd;
}

bool set_offloads(int fd) {
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  return ::ioctl(fd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0 ||
         ::ioctl(fd, TUNSETOFFLOAD, base) == 0;
}

// The adapter with virtio-net headers and the offloads the kernel accepts, or -1.
int open_offloaded(const std::string& name, ifreq& ifr, int& light_fd) {
  int err = 0;
  int fd = open_queues(name, kOffloadFlags, ifr, err, light_fd);
  if (fd < 0) return -1;
  if (set_offloads(fd) && (light_fd < 0 || set_offloads(light_fd))) return fd;
  ::close(fd);
  if (light_fd >= 0) ::close(light_fd);
  light_fd = -1;
  return -1;
}

// The IP protocol of a packet (IPv4 or IPv6; an IPv6 extension header counts as not TCP).
int ip_protocol(std::span<const std::uint8_t> ip) {
  if (ip.empty()) return -1;
  if ((ip[0] >> 4) == 4 && ip.size() >= 20) return ip[9];
  if ((ip[0] >> 4) == 6 && ip.size() >= 40) return ip[6];
  return -1;
}

}  // namespace

struct TunDevice::Offload {
  // One read: the virtio-net header and a super-packet.
  std::vector<std::uint8_t> rx =
      std::vector<std::uint8_t>(offload::kVnetHdrLen + offload::kMaxSuperPacket + 1);
  // The packets of the last read, cut as they are handed out.
  offload::Cut cut;
  std::mutex tx_mu;  // guards coalescer and write_errno
  offload::Coalescer coalescer;
  std::vector<iovec> iov;  // the parts of one write
  int write_errno = 0;
};

TunDevice::TunDevice(int fd, int light_fd, int wake_fd, std::string name, std::uint32_t index,
                     std::unique_ptr<Offload> offload)
    : offload_(std::move(offload)),
      fd_(fd),
      light_fd_(light_fd),
      wake_fd_(wake_fd),
      name_(std::move(name)),
      index_(index) {}

wexo::Result<std::shared_ptr<TunDevice>> TunDevice::create(const TunSettings& settings) {
  if (!is_contiguous_netmask(settings.netmask)) {
    return wexo::fail(wexo::Error::invalid_data("invalid netmask"));
  }
  if (settings.name.empty() || settings.name.size() >= IFNAMSIZ) {
    return wexo::fail(wexo::Error::invalid_data("invalid adapter name " + settings.name));
  }
  ifreq ifr{};
  int light_fd = -1;
  int fd = offload_allowed(settings) ? open_offloaded(settings.name, ifr, light_fd) : -1;
  const bool offloaded = fd >= 0;
  if (!offloaded) {
    int err = 0;
    fd = open_queues(settings.name, kPlainFlags, ifr, err, light_fd);
    if (fd < 0) {
      if (err == ENOENT || err == ENODEV) return wexo::fail(os_error("open /dev/net/tun", err));
      return wexo::fail(os_error("create adapter " + settings.name, err));
    }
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
    if (light_fd >= 0) ::close(light_fd);
    if (wake >= 0) ::close(wake);
    return wexo::fail(os_error("adapter " + name, err));
  }
  std::shared_ptr<TunDevice> dev(new TunDevice(fd, light_fd, wake, name, index,
                                               offloaded ? std::make_unique<Offload>() : nullptr));
  if (auto r = netlink::add_address(index, settings.address, prefix_length(settings.netmask)); !r) {
    return wexo::fail(r.error());
  }
  if (auto r = netlink::set_link(index, settings.mtu, true); !r) return wexo::fail(r.error());
  // The adapter's send ring is where a loaded tunnel queues (the driver never pushes back to the
  // queue discipline, so nothing there can put a ping ahead, and the inner TCP may keep
  // megabytes there). Its usual 500 entries are 700 KB of plain packets and up to 32 MB of
  // super-packets; a short ring makes the inner TCP see its loss early. Measured under load with
  // offloads: ping through the tunnel 15 ms with 32 entries, 3.7 ms with 8, at the same rate.
  (void)netlink::set_txqlen(index, offloaded ? kOffloadTxQueue : kPlainTxQueue);
  return dev;
}

TunDevice::~TunDevice() {
  ::close(fd_);
  if (light_fd_ >= 0) ::close(light_fd_);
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

wexo::Result<std::size_t> TunDevice::read_packet(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Checked before every read: under steady traffic the read below never waits, so the wake
    // descriptor alone would not be seen.
    if (stopped_.load(std::memory_order_relaxed))
      return wexo::fail(wexo::Error::other(kInterfaceDisabled));
    // The queues in turn, so neither waits behind the other for more than one read.
    const int first = light_fd_ >= 0 && light_next_ ? light_fd_ : fd_;
    const int second = light_fd_ < 0 ? -1 : first == fd_ ? light_fd_ : fd_;
    for (int fd : {first, second}) {
      if (fd < 0) continue;
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got >= 0) {
        light_next_ = fd != light_fd_;
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) continue;
      if (errno == EIO) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
      if (errno != EAGAIN) return wexo::fail(os_error("read adapter", errno));
    }
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}, {light_fd_, POLLIN, 0}};
    // The timeout only serves to notice an interface taken down from outside, which a blocked
    // read would never report.
    int n = ::poll(fds, light_fd_ >= 0 ? 3 : 2, 500);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wexo::fail(os_error("poll adapter", errno));
    if (fds[0].revents & POLLIN) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
    if (n == 0 && !interface_up()) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
  }
}

bool TunDevice::has_pending() const {
  return offload_ && offload_->cut.remaining() > 0;
}

std::size_t TunDevice::pending_len() const {
  return has_pending() ? offload_->cut.next_len() : 0;
}

bool TunDevice::readable() const {
  if (has_pending()) return true;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {light_fd_, POLLIN, 0}};
  return ::poll(fds, light_fd_ >= 0 ? 2 : 1, 0) > 0 &&
         ((fds[0].revents & POLLIN) || (fds[1].revents & POLLIN));
}

int TunDevice::queue_for(std::span<const std::uint8_t> ip) const {
  return light_fd_ >= 0 && ip_protocol(ip) != IPPROTO_TCP ? light_fd_ : fd_;
}

wexo::Result<std::size_t> TunDevice::receive(std::span<std::uint8_t> buffer) {
  if (!offload_) return read_packet(buffer);
  Offload& o = *offload_;
  for (;;) {
    if (o.cut.remaining() > 0) {
      if (o.cut.next_len() > buffer.size()) {
        o.cut.skip();
        continue;
      }
      return o.cut.take(buffer);
    }
    auto n = read_packet(o.rx);
    if (!n) return n;
    if (*n < offload::kVnetHdrLen) continue;
    auto h = offload::read_vnet_hdr(
        std::span<const std::uint8_t, offload::kVnetHdrLen>(o.rx.data(), offload::kVnetHdrLen));
    // A packet that does not parse is dropped, as the plain path drops what it cannot use.
    (void)o.cut.start(h, std::span<const std::uint8_t>(o.rx.data() + offload::kVnetHdrLen,
                                                       *n - offload::kVnetHdrLen));
  }
}

wexo::Status TunDevice::send(std::span<const std::uint8_t> packet, bool verified, bool held) {
  if (offload_) {
    std::lock_guard lock(offload_->tx_mu);
    return coalesced(offload_->coalescer.add(packet, writer(), verified, held));
  }
  const int fd = queue_for(packet);
  for (;;) {
    ssize_t n = ::write(fd, packet.data(), packet.size());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EIO) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
    return wexo::fail(os_error("write adapter", errno));
  }
}

wexo::Status TunDevice::flush() {
  if (!offload_) return {};
  std::lock_guard lock(offload_->tx_mu);
  return coalesced(offload_->coalescer.flush(writer()));
}

// Called with tx_mu held.
offload::WriteFn TunDevice::writer() {
  return [this](const offload::VirtioNetHdr& h, offload::Parts parts) {
    auto head = offload::vnet_hdr_bytes(h);
    auto& iov = offload_->iov;
    iov.clear();
    iov.push_back({head.data(), head.size()});
    for (const auto& p : parts) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    const int fd = queue_for(parts.front());
    for (;;) {
      if (::writev(fd, iov.data(), static_cast<int>(iov.size())) >= 0) return true;
      if (errno == EINTR) continue;
      offload_->write_errno = errno;
      return false;
    }
  };
}

// Called with tx_mu held.
wexo::Status TunDevice::coalesced(bool ok) {
  if (ok) return {};
  const int err = offload_->write_errno;
  if (err == EIO) return wexo::fail(wexo::Error::other(kInterfaceDisabled));
  return wexo::fail(os_error("write adapter", err));
}

void TunDevice::shutdown() {
  stopped_.store(true);
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

wexo::Status TunDevice::enable() {
  std::uint64_t drained = 0;
  while (::read(wake_fd_, &drained, sizeof drained) > 0) {
  }
  stopped_.store(false);
  if (interface_up()) return {};
  return netlink::set_link(index_, 0, true);
}

wexo::Status TunDevice::add_route(std::uint32_t destination, std::uint32_t mask) {
  if (!is_contiguous_netmask(mask)) return wexo::fail(wexo::Error::invalid_data("invalid netmask"));
  return netlink::add_route(index_, destination & mask, prefix_length(mask));
}

}  // namespace zul::platform
