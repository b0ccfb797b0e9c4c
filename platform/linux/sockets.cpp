#include "platform/sockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zul::platform {
namespace {

namespace ip = boost::asio::ip;

// The same address as the kernel's tables hold it for a socket of the given family: an IPv4
// address in an IPv6 table is the mapped form.
std::array<std::uint8_t, 16> address_bytes(const ip::address& a, bool v6_table) {
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4() && !v6_table) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), 4);
  } else if (a.is_v4()) {
    auto b = ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  }
  return out;
}

// One exact lookup through sock_diag. Unavailable when netlink cannot be used at all.
SocketOwner diag_lookup(const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst, bool v6) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = 1;
  msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(src.port());
  msg.req.id.idiag_dport = htons(dst.port());
  auto s = address_bytes(src.address(), v6);
  auto d = address_bytes(dst.address(), v6);
  std::memcpy(msg.req.id.idiag_src, s.data(), 16);
  std::memcpy(msg.req.id.idiag_dst, d.data(), 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  SocketOwner out;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return out;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n < 0) return out;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int len = static_cast<int>(n);
  for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return out;
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT: the tables were read and the socket is not in them.
      if (e->error == -ENOENT) out.lookup = OwnerLookup::NotFound;
      return out;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      return {OwnerLookup::Found, m->idiag_uid};
    }
  }
  return out;
}

// The address as /proc/net/tcp{,6} prints it: each 32-bit word of the raw address as a host
// integer in hexadecimal, then the port.
std::string proc_address(const std::array<std::uint8_t, 16>& a, bool v6, unsigned short port) {
  std::string out;
  char word[16];
  for (int i = 0; i < (v6 ? 4 : 1); ++i) {
    std::uint32_t w;
    std::memcpy(&w, a.data() + 4 * i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  std::snprintf(word, sizeof word, ":%04X", port);
  return out + word;
}

// The table scan for kernels without sock_diag.
SocketOwner proc_lookup(const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst, bool v6) {
  std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return {};
  const std::string local = proc_address(address_bytes(src.address(), v6), v6, src.port());
  const std::string remote = proc_address(address_bytes(dst.address(), v6), v6, dst.port());
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, queues,
                    timer, retr, &uid) != 8) {
      continue;
    }
    if (local == loc && remote == rem) return {OwnerLookup::Found, static_cast<std::uint32_t>(uid)};
  }
  return {OwnerLookup::NotFound, 0};
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(r.rlim_cur);
}

std::uint32_t own_uid() {
  return static_cast<std::uint32_t>(::geteuid());
}

SocketOwner loopback_peer_owner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  // The far socket's own ends are ours swapped. It sits in the table of its own family: an IPv6
  // socket may reach an IPv4 listener through a mapped address.
  bool any_table = false;
  for (bool v6 : {local.address().is_v6(), !local.address().is_v6()}) {
    if (!v6 && local.address().is_v6()) break;  // an IPv6 connection is never in the IPv4 table
    auto r = diag_lookup(remote, local, v6);
    if (r.lookup == OwnerLookup::Found) return r;
    if (r.lookup == OwnerLookup::NotFound) any_table = true;
    auto p = proc_lookup(remote, local, v6);
    if (p.lookup == OwnerLookup::Found) return p;
    if (p.lookup == OwnerLookup::NotFound) any_table = true;
  }
  return {any_table ? OwnerLookup::NotFound : OwnerLookup::Unavailable, 0};
}

}  // namespace zul::platform
