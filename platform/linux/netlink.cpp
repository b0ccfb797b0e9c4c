/*
 * Configures interfaces, addresses and routes by sending the kernel one rtnetlink request per
 * call. Each function builds a Request in a fixed order: header, then family message, then
 * attributes. transact sends it on a socket opened for that call and blocks until the matching
 * acknowledgement arrives. Addresses come in host byte order and are converted just before they
 * are attached.
 */
#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zul::platform::netlink {
namespace {

// A request: the netlink header, the family message and room for attributes.
struct Request {
  // NLM_F_ACK asks for an answer on success too; without it transact would wait in vain after a
  // request that worked.
  explicit Request(std::uint16_t type, std::uint16_t flags) {
    buf.resize(NLMSG_SPACE(0));
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    hdr()->nlmsg_len = NLMSG_LENGTH(0);
  }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf.data()); }
  // Call it once, before any attr, since it returns the spot right behind the header. The pointer
  // is good only until the next attr, which may move the buffer, so fill the fields first. Fields
  // left alone are zero.
  template <class T>
  T* body() {
    append(nullptr, sizeof(T));
    return reinterpret_cast<T*>(buf.data() + NLMSG_HDRLEN);
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_type = type;
    // rta_len excludes padding, while the message length includes it. A 4-byte value gives 4 + 4 =
    // 8; placed at offset 24, behind an ifaddrmsg, it brings the message to 32 bytes.
    a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    buf.resize(at + RTA_ALIGN(a.rta_len), 0);
    std::memcpy(buf.data() + at, &a, sizeof a);
    if (len) std::memcpy(buf.data() + at + RTA_LENGTH(0), data, len);
    hdr()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(a.rta_len));
  }
  void append(const void*, std::size_t len) {
    std::size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    buf.resize(at + NLMSG_ALIGN(len), 0);
    hdr()->nlmsg_len = static_cast<std::uint32_t>(at + len);
  }
  std::vector<std::uint8_t> buf;
};

wexo::Status transact(Request& req, const char* what) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0)
    return wexo::fail(wexo::Error::other(std::string(what) + ": " + std::strerror(errno)));
  static std::atomic<std::uint32_t> seq{1};
  req.hdr()->nlmsg_seq = seq++;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = ::sendto(fd, req.buf.data(), req.hdr()->nlmsg_len, 0,
                          reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (sent < 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return wexo::fail(wexo::Error::other(std::string(what) + ": " + std::strerror(err)));
  }
  alignas(nlmsghdr) std::uint8_t reply[8192];
  for (;;) {
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return wexo::fail(wexo::Error::other(std::string(what) + ": " + std::strerror(err)));
    }
    auto len = static_cast<std::uint32_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // Only answers to this request count; others are skipped and the wait goes on.
      if (h->nlmsg_seq != req.hdr()->nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
        // An acknowledgement is an error message with code 0. Real failures carry a negative
        // errno, so -17 becomes 17, EEXIST.
        int code = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        ::close(fd);
        if (code == 0) return {};
        return wexo::fail(wexo::Error::other(std::string(what) + ": " + std::strerror(code)));
      }
    }
  }
}

}  // namespace

wexo::Status add_address(std::uint32_t ifindex, std::uint32_t address, int prefix_len) {
  // With NLM_F_REPLACE, setting an address that is already there does not fail.
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* m = req.body<ifaddrmsg>();
  m->ifa_family = AF_INET;
  m->ifa_prefixlen = static_cast<std::uint8_t>(prefix_len);
  m->ifa_index = ifindex;
  m->ifa_scope = RT_SCOPE_UNIVERSE;
  std::uint32_t be = htonl(address);
  req.attr(IFA_LOCAL, &be, 4);
  req.attr(IFA_ADDRESS, &be, 4);
  if (prefix_len < 31) {
    std::uint32_t mask = prefix_len == 0 ? 0 : ~0u << (32 - prefix_len);
    std::uint32_t bcast = htonl(address | ~mask);
    req.attr(IFA_BROADCAST, &bcast, 4);
  }
  return transact(req, "add address");
}

wexo::Status set_link(std::uint32_t ifindex, std::uint32_t mtu, bool up) {
  Request req(RTM_NEWLINK, 0);
  auto* m = req.body<ifinfomsg>();
  m->ifi_family = AF_UNSPEC;
  m->ifi_index = static_cast<int>(ifindex);
  // The change mask limits the request to the up flag, leaving the other interface flags alone. An
  // mtu of 0 keeps the current one.
  m->ifi_change = IFF_UP;
  m->ifi_flags = up ? IFF_UP : 0;
  if (mtu) req.attr(IFLA_MTU, &mtu, 4);
  return transact(req, "set link");
}

wexo::Status add_route(std::uint32_t ifindex, std::uint32_t destination, int prefix_len) {
  // NLM_F_EXCL makes the call fail with EEXIST when the route already exists, rather than replace
  // it.
  Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  auto* m = req.body<rtmsg>();
  m->rtm_family = AF_INET;
  m->rtm_dst_len = static_cast<std::uint8_t>(prefix_len);
  m->rtm_table = RT_TABLE_MAIN;
  m->rtm_protocol = RTPROT_STATIC;
  m->rtm_scope = RT_SCOPE_LINK;
  m->rtm_type = RTN_UNICAST;
  std::uint32_t be = htonl(destination);
  req.attr(RTA_DST, &be, 4);
  req.attr(RTA_OIF, &ifindex, 4);
  std::uint32_t metric = 1;
  req.attr(RTA_PRIORITY, &metric, 4);
  return transact(req, "add route");
}

wexo::Status set_txqlen(std::uint32_t ifindex, std::uint32_t len) {
  // Flags and change mask stay zero, so the interface is not brought up or down.
  Request req(RTM_NEWLINK, 0);
  auto* m = req.body<ifinfomsg>();
  m->ifi_family = AF_UNSPEC;
  m->ifi_index = static_cast<int>(ifindex);
  req.attr(IFLA_TXQLEN, &len, 4);
  return transact(req, "set queue length");
}

}  // namespace zul::platform::netlink
