#include "platform/sockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>

namespace zul::platform {
namespace {

namespace ip = boost::asio::ip;

// The kernel's number for an established TCP socket, as sock_diag and /proc/net/tcp report it.
constexpr std::uint8_t kEstablished = 1;

// One direction of a connection as the kernel's tables key it: an IPv4 connection (also one an
// IPv6 socket makes through a mapped address) in IPv4 form, others in IPv6 form.
struct Ends {
  bool v6 = false;
  std::array<std::uint8_t, 16> src{}, dst{};  // IPv4: the first four bytes
  unsigned short sport = 0, dport = 0;
};

std::optional<ip::address_v4> as_v4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

Ends ends_from(const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst) {
  Ends e;
  e.sport = src.port();
  e.dport = dst.port();
  auto s4 = as_v4(src.address()), d4 = as_v4(dst.address());
  if (s4 && d4) {
    auto s = s4->to_bytes(), d = d4->to_bytes();
    std::memcpy(e.src.data(), s.data(), 4);
    std::memcpy(e.dst.data(), d.data(), 4);
    return e;
  }
  e.v6 = true;
  auto v6 = [](const ip::address& a) {
    return a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
  };
  auto s = v6(src.address()).to_bytes(), d = v6(dst.address()).to_bytes();
  std::memcpy(e.src.data(), s.data(), 16);
  std::memcpy(e.dst.data(), d.data(), 16);
  return e;
}

struct DiagAnswer {
  enum class Kind { Socket, Absent, Failed } kind = Kind::Failed;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
};

// One exact lookup through sock_diag. For IPv4 ends the kernel finds IPv6 sockets on mapped
// addresses too: both are kept in one hash by their IPv4 addresses.
DiagAnswer diag_query(const Ends& e) {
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
  msg.req.sdiag_family = e.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(e.sport);
  msg.req.id.idiag_dport = htons(e.dport);
  std::memcpy(msg.req.id.idiag_src, e.src.data(), e.v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, e.dst.data(), e.v6 ? 16 : 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  DiagAnswer out;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return out;
  }
  // The kernel answers within the send: nothing waiting now means no answer at all.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  if (n < 0) return out;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int len = static_cast<int>(n);
  for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != msg.nh.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return out;
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT: no such socket, or (on a kernel without TCP diagnostics) no such table.
      if (err->error == -ENOENT) out.kind = DiagAnswer::Kind::Absent;
      return out;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != msg.req.id.idiag_sport ||
          m->id.idiag_dport != msg.req.id.idiag_dport) {
        return out;
      }
      return {DiagAnswer::Kind::Socket, m->idiag_state, m->idiag_uid};
    }
  }
  return out;
}

// Set once the kernel has answered a sock_diag query with a socket: from then on its "no such
// socket" is believed, and the /proc tables are never read for it.
std::atomic<bool> g_diag_answers{false};

// An address and port as /proc/net/tcp{,6} prints them: each 32-bit word of the raw address as a
// host integer in hexadecimal, then the port.
std::string proc_address(const std::array<std::uint8_t, 16>& raw, bool v6_table, bool v6_ends,
                         unsigned short port) {
  std::array<std::uint8_t, 16> a{};
  if (v6_ends || !v6_table) {
    a = raw;
  } else {  // an IPv4 address in the IPv6 table is the mapped form
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, raw.data(), 4);
  }
  std::string out;
  char word[16];
  for (int i = 0; i < (v6_table ? 4 : 1); ++i) {
    std::uint32_t w;
    std::memcpy(&w, a.data() + 4 * i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  std::snprintf(word, sizeof word, ":%04X", port);
  return out + word;
}

// The /proc key of one direction: "LOCAL REMOTE" as the socket at `src` lists them.
std::string proc_key(const Ends& e, bool v6_table) {
  return proc_address(e.src, v6_table, e.v6, e.sport) + " " +
         proc_address(e.dst, v6_table, e.v6, e.dport);
}

using Wanted = std::unordered_map<std::string, std::vector<std::size_t>>;

// One pass over one table, for every connection of the burst that waits for it. False: the
// table cannot be read.
bool scan_table(const std::string& path, const Wanted& wanted, std::vector<SocketOwner>& out) {
  std::ifstream table(path);
  if (!table) return false;
  std::string line, key;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, queues,
                    timer, retr, &uid) != 8) {
      continue;
    }
    key.assign(loc).append(" ").append(rem);
    auto it = wanted.find(key);
    if (it == wanted.end()) continue;
    // A time-wait entry may share the ends of a new connection; the established one counts.
    if (std::strtoul(st, nullptr, 16) != kEstablished) continue;
    for (std::size_t i : it->second) out[i] = {OwnerLookup::Found, static_cast<std::uint32_t>(uid)};
  }
  for (const auto& [k, indices] : wanted) {
    for (std::size_t i : indices) {
      if (out[i].lookup != OwnerLookup::Found) out[i].lookup = OwnerLookup::NotFound;
    }
  }
  return true;
}

// The table scan for what sock_diag did not answer: each table read once for all of them. An
// IPv4 connection's far socket may be an IPv6 one on a mapped address, listed in tcp6.
void proc_owners(const std::vector<Ends>& peers, const std::vector<std::size_t>& which,
                 const std::string& folder, std::vector<SocketOwner>& out) {
  Wanted v4, v6;
  for (std::size_t i : which) {
    out[i] = {};
    if (!peers[i].v6) v4[proc_key(peers[i], false)].push_back(i);
    v6[proc_key(peers[i], true)].push_back(i);
  }
  // A connection not found in one readable table may still be in the other.
  std::vector<SocketOwner> from_v6(out.size());
  bool read4 = !v4.empty() && scan_table(folder + "/tcp", v4, out);
  bool read6 = scan_table(folder + "/tcp6", v6, from_v6);
  for (std::size_t i : which) {
    bool read = read6 || (read4 && !peers[i].v6);
    if (!read) continue;
    if (from_v6[i].lookup == OwnerLookup::Found && out[i].lookup != OwnerLookup::Found) {
      out[i] = from_v6[i];
    } else if (out[i].lookup != OwnerLookup::Found) {
      out[i] = {OwnerLookup::NotFound, 0};
    }
  }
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

std::vector<SocketOwner> loopback_peer_owners(std::span<const AcceptedEnds> burst,
                                              const OwnerTables& tables) {
  std::vector<SocketOwner> out(burst.size());
  std::vector<Ends> peers;
  peers.reserve(burst.size());
  std::vector<std::size_t> to_proc;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    // The far socket's own ends are ours swapped.
    peers.push_back(ends_from(burst[i].remote, burst[i].local));
    if (tables.source == OwnerSource::ProcNet) {
      to_proc.push_back(i);
      continue;
    }
    auto answer = diag_query(peers[i]);
    if (answer.kind == DiagAnswer::Kind::Socket) {
      g_diag_answers = true;
      out[i] = answer.state == kEstablished ? SocketOwner{OwnerLookup::Found, answer.uid}
                                            : SocketOwner{OwnerLookup::NotFound, 0};
      continue;
    }
    if (answer.kind == DiagAnswer::Kind::Absent) {
      // A kernel without TCP diagnostics says the same for every socket: asking once for our own
      // end of the connection tells which it is.
      if (tables.source == OwnerSource::SockDiag || g_diag_answers ||
          diag_query(ends_from(burst[i].local, burst[i].remote)).kind == DiagAnswer::Kind::Socket) {
        if (tables.source != OwnerSource::SockDiag) g_diag_answers = true;
        out[i] = {OwnerLookup::NotFound, 0};
        continue;
      }
    }
    if (tables.source == OwnerSource::SockDiag) continue;  // Unavailable
    to_proc.push_back(i);
  }
  if (!to_proc.empty()) proc_owners(peers, to_proc, tables.proc_net, out);
  return out;
}

SocketOwner loopback_peer_owner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote,
                                const OwnerTables& tables) {
  AcceptedEnds one{local, remote};
  return loopback_peer_owners(std::span(&one, 1), tables).front();
}

}  // namespace zul::platform
