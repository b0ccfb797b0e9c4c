#include "platform/net_hooks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "engine/core/net_hooks.h"

namespace zul::platform {
namespace {

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// The kernel takes at most 64 segments per segmented send, and the whole send must fit one
// UDP datagram's length.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kMaxMessages = 64;
// A UDP socket's buffers: about 10 ms at 4 Gbit/s, the depth a direct path needs so that the
// reading thread's pauses (a coalesced adapter write, a scheduler tick) cost no bursts.
constexpr int kSocketBufferBytes = 4 << 20;

wexo::Error errno_error(const char* what, int e) {
  wexo::Error err = wexo::Error::other(std::string(what) + ": " + std::strerror(e));
  if (e == EAGAIN || e == EWOULDBLOCK) err.kind = wexo::ErrorKind::WouldBlock;
  return err;
}

// One sendmmsg message: a run of datagrams that the kernel cuts at `segment` bytes.
struct Message {
  std::size_t first = 0, count = 0;
  std::size_t segment = 0;
};

// Runs of equal length, each closed by a shorter one or by the kernel's limits.
std::vector<Message> plan_messages(std::span<const std::span<const std::uint8_t>> parts,
                                   bool segmented) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < parts.size();) {
    Message m{i, 1, parts[i].size()};
    std::size_t bytes = parts[i].size();
    while (segmented && i + m.count < parts.size() && m.count < kMaxSegments) {
      const std::size_t next = parts[i + m.count].size();
      if (next > m.segment || bytes + next > kMaxSegmentedBytes) break;
      bytes += next;
      ++m.count;
      if (next < m.segment) break;
    }
    out.push_back(m);
    i += m.count;
  }
  return out;
}

class LinuxNetHooks final : public wexo::NetHooks {
 public:
  bool sends_datagram_batches() const override { return true; }

  wexo::Result<std::size_t> send_datagrams(
      int fd, const wexo::SocketAddr& to,
      std::span<const std::span<const std::uint8_t>> parts) override {
    return send(fd, to, parts, segmented_.load(std::memory_order_relaxed));
  }

  wexo::Status pin_ipv4_socket(int fd, std::uint32_t index) override {
    int value = static_cast<int>(index);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
      return wexo::fail(wexo::Error::other(std::string("bind to interface ") +
                                           std::to_string(index) + ": " + std::strerror(errno)));
    }
    return {};
  }

  bool receives_datagram_batches() const override { return true; }

  bool coalesce_received_datagrams(int fd) override {
    int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }

  bool widen_socket_buffers(int fd) override {
    // The forced forms pass the system's cap (net.core.rmem_max, 208 KiB by default) and need
    // the network capability the engine runs with; without it the plain forms take what the
    // cap allows.
    bool ok = true;
    for (auto [forced, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
      const int bytes = kSocketBufferBytes;
      if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0) continue;
      ok = ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes) == 0 && ok;
    }
    return ok;
  }

  // An epoll set of its own with only the socket's room in it: the runtime that waits on the
  // socket's descriptor would also be woken by every segment that arrives, and waking a thread
  // costs the sender of that segment far more than the segment itself.
  int open_write_readiness(int fd) override {
    const int ready = ::epoll_create1(EPOLL_CLOEXEC);
    if (ready < 0) return -1;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(ready, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(ready);
      return -1;
    }
    return ready;
  }

  // The set holds one socket, edge-triggered: one look takes its report.
  void clear_write_readiness(int ready_fd) override {
    epoll_event ev{};
    (void)::epoll_wait(ready_fd, &ev, 1, 0);
  }

  explicit LinuxNetHooks(std::size_t slot_bytes = wexo::NetHooks::kReceiveSlotBytes)
      : slot_bytes_(slot_bytes) {}

  wexo::Status receive_datagrams(int fd, std::span<std::uint8_t> buffer,
                                 std::vector<wexo::ReceivedDatagram>& out,
                                 wexo::ReceiveDrops& drops) override {
    constexpr std::size_t kSlots = wexo::NetHooks::kReceiveSlots;
    const std::size_t kSlot = slot_bytes_;
    const std::size_t slots = std::min(kSlots, buffer.size() / kSlot);
    if (slots == 0) return wexo::fail(wexo::Error::other("receive buffer too small"));
    std::array<mmsghdr, kSlots> msgs{};
    std::array<iovec, kSlots> iov{};
    std::array<sockaddr_storage, kSlots> names{};
    std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kSlots> control{};
    for (std::size_t i = 0; i < slots; ++i) {
      iov[i] = {buffer.data() + i * kSlot, kSlot};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &names[i];
      h.msg_namelen = sizeof names[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i].data();
      h.msg_controllen = control[i].size();
    }
    int r;
    do {
      r = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return wexo::fail(errno_error("recvmmsg", errno));
    for (int i = 0; i < r; ++i) {
      const msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
      const std::size_t len = msgs[static_cast<std::size_t>(i)].msg_len;
      // The system cut it to the slot: what is left is no datagram of the sender's.
      if (h.msg_flags & MSG_TRUNC) {
        ++drops.truncated;
        continue;
      }
      std::size_t segment = len;
      bool segment_known = false;
      for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
          segment_known = true;
        }
      }
      // Cut control data may have held the segment size: a burst handed over in one piece would
      // then pass for one long datagram.
      if ((h.msg_flags & MSG_CTRUNC) && !segment_known) {
        ++drops.control_truncated;
        continue;
      }
      wexo::SocketAddr from;
      const std::size_t name_len = std::min<std::size_t>(h.msg_namelen, from.capacity());
      std::memcpy(from.data(), h.msg_name, name_len);
      from.resize(name_len);
      const std::size_t base = static_cast<std::size_t>(i) * kSlot;
      for (std::size_t at = 0; at < len; at += segment) {
        out.push_back({base + at, std::min(segment, len - at), from});
      }
    }
    return {};
  }

  wexo::Result<std::vector<wexo::InterfaceEntry>> list_interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return wexo::fail(wexo::Error::other(std::string("getifaddrs: ") + std::strerror(errno)));
    }
    std::vector<wexo::InterfaceEntry> out;
    std::map<std::string, std::size_t> at;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      auto [it, added] = at.try_emplace(a->ifa_name, out.size());
      if (added) out.push_back({a->ifa_name, if_nametoindex(a->ifa_name), {}});
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        out[it->second].ipv4.push_back(wexo::Ipv4(ntohl(sin->sin_addr.s_addr)));
        std::uint8_t prefix = 32;
        if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
          const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
          prefix = static_cast<std::uint8_t>(std::popcount(ntohl(mask->sin_addr.s_addr)));
        }
        out[it->second].ipv4_prefix.push_back(prefix);
      }
    }
    ::freeifaddrs(list);
    return out;
  }

 private:
  wexo::Result<std::size_t> send(int fd, const wexo::SocketAddr& to,
                                 std::span<const std::span<const std::uint8_t>> parts,
                                 bool segmented) {
    const auto plan = plan_messages(parts, segmented);
    std::size_t sent = 0;
    for (std::size_t at = 0; at < plan.size();) {
      // As many messages as hold at most kMaxSegments datagrams together.
      std::size_t n = 0;
      for (std::size_t total = 0; at + n < plan.size() && n < kMaxMessages; ++n) {
        if (total + plan[at + n].count > kMaxSegments) break;
        total += plan[at + n].count;
      }
      std::array<mmsghdr, kMaxMessages> msgs{};
      std::array<iovec, kMaxSegments> iov{};
      std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kMaxMessages> control{};
      std::size_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const Message& m = plan[at + k];
        msghdr& h = msgs[k].msg_hdr;
        h.msg_name = const_cast<sockaddr*>(to.data());
        h.msg_namelen = static_cast<socklen_t>(to.size());
        h.msg_iov = &iov[v];
        h.msg_iovlen = m.count;
        for (std::size_t j = 0; j < m.count; ++j, ++v) {
          iov[v].iov_base = const_cast<std::uint8_t*>(parts[m.first + j].data());
          iov[v].iov_len = parts[m.first + j].size();
        }
        if (m.count > 1) {
          h.msg_control = control[k].data();
          h.msg_controllen = control[k].size();
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const auto seg = static_cast<std::uint16_t>(m.segment);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
      }
      const int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (r < 0) {
        const int e = errno;
        if (segmented && (e == EINVAL || e == ENOPROTOOPT || e == EIO) && plan[at].count > 1) {
          // A kernel without segmented sends says so once and for all; a path that cannot
          // take them (a device without checksum offload, a segment above its MTU) only for
          // this batch, which goes again one datagram per message.
          if (e == ENOPROTOOPT) segmented_.store(false, std::memory_order_relaxed);
          auto rest = send(fd, to, parts.subspan(plan[at].first), false);
          if (!rest) return sent ? wexo::Result<std::size_t>(sent) : rest;
          return sent + *rest;
        }
        if (sent) return sent;
        return wexo::fail(errno_error("sendmmsg", e));
      }
      for (int k = 0; k < r; ++k) sent += plan[at + static_cast<std::size_t>(k)].count;
      if (static_cast<std::size_t>(r) < n) return sent;
      at += n;
    }
    return sent;
  }

  std::atomic<bool> segmented_{true};
  const std::size_t slot_bytes_;
};

}  // namespace

void install_net_hooks() {
  wexo::set_net_hooks(std::make_shared<LinuxNetHooks>());
}

std::shared_ptr<wexo::NetHooks> net_hooks_with_slots(std::size_t slot_bytes) {
  return std::make_shared<LinuxNetHooks>(
      std::clamp<std::size_t>(slot_bytes, 1, wexo::NetHooks::kReceiveSlotBytes));
}

}  // namespace zul::platform
