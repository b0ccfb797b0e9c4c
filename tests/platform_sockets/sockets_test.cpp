// Who owns the far end of an accepted loopback connection, read from each source the lookup has
// (sock_diag, the /proc tables) over each way an address family can meet a listener, for this
// process's sockets, a throwaway user's (as root), and sockets that have already closed.
#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/lib/other_user.h"

namespace zul::platform {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// How a client meets the listener.
struct Shape {
  const char* name;
  const char* listen;   // the listener's address
  const char* connect;  // the address the client's socket connects to
  int client_family;
};
const Shape kShapes[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1", AF_INET},
    {"IPv6", "::1", "::1", AF_INET6},
    // An IPv6 socket reaches an IPv4 listener on the mapped address.
    {"IPv6 socket, IPv4 listener", "127.0.0.1", "::ffff:127.0.0.1", AF_INET6},
    // An IPv4 socket reaches an IPv6 listener bound to the mapped address.
    {"IPv4 socket, IPv6 listener", "::ffff:127.0.0.1", "127.0.0.1", AF_INET},
};

struct SourceCase {
  const char* name;
  OwnerSource source;
};
const SourceCase kSources[] = {{"automatic", OwnerSource::Automatic},
                               {"sock_diag", OwnerSource::SockDiag},
                               {"/proc", OwnerSource::ProcNet}};

sockaddr_storage socket_address(const char* text, std::uint16_t port, socklen_t& len) {
  sockaddr_storage out{};
  auto a = ip::make_address(text);
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    auto b = a.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    auto b = a.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    len = sizeof *s;
  }
  return out;
}

// A listener on the shape's address; -1 when this host has no such address (no IPv6 loopback).
int listen_on(const Shape& shape, std::uint16_t& port) {
  socklen_t len = 0;
  auto addr = socket_address(shape.listen, 0, len);
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);  // same place in both families
  return fd;
}

// System calls only: it may run in a child forked from this threaded process.
int connect_to(const Shape& shape, std::uint16_t port) {
  socklen_t len = 0;
  auto addr = socket_address(shape.connect, port, len);
  int fd = ::socket(shape.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts within five seconds; the accepted socket's own ends.
std::optional<AcceptedEnds> accept_one(int listener, int& accepted) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return std::nullopt;
  auto ends_of = [](int fd, bool peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ip::tcp::endpoint ep;
    std::memcpy(ep.data(), &a, len);
    return ep;
  };
  return AcceptedEnds{ends_of(accepted, false), ends_of(accepted, true)};
}

TEST(PeerOwner, EveryShapeFromEverySource) {
  std::optional<testing::OtherUser> other;
  if (::geteuid() == 0) other.emplace("zulso");
  for (const Shape& shape : kShapes) {
    std::uint16_t port = 0;
    int listener = listen_on(shape, port);
    if (listener < 0) {
      std::printf("no %s loopback here; not checked\n", shape.name);
      continue;
    }
    for (const SourceCase& src : kSources) {
      SCOPED_TRACE(std::string(shape.name) + " from " + src.name);
      OwnerTables tables{src.source};
      // This process's own socket.
      int client = connect_to(shape, port);
      ASSERT_GE(client, 0);
      int accepted = -1;
      auto ends = accept_one(listener, accepted);
      ASSERT_TRUE(ends);
      auto owner = loopback_peer_owner(ends->local, ends->remote, tables);
      EXPECT_EQ(owner.lookup, OwnerLookup::Found);
      EXPECT_EQ(owner.uid, ::geteuid());
      ::close(accepted);
      ::close(client);

      // A socket that sent its request and closed before the accept: its entry (time-wait)
      // names root whoever opened it, so it is no one's.
      client = connect_to(shape, port);
      ASSERT_GE(client, 0);
      (void)!::send(client, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
      ::close(client);
      std::this_thread::sleep_for(50ms);
      ends = accept_one(listener, accepted);
      ASSERT_TRUE(ends);
      owner = loopback_peer_owner(ends->local, ends->remote, tables);
      EXPECT_EQ(owner.lookup, OwnerLookup::NotFound);
      ::close(accepted);

      if (!other || !other->ok()) continue;
      // Another user's socket, held open until this side has looked.
      auto held = std::async(std::launch::async, [&] {
        return other->run_as([&] {
          int fd = connect_to(shape, port);
          if (fd < 0) return 1;
          pollfd p{fd, POLLIN, 0};
          ::poll(&p, 1, 5000);
          ::close(fd);
          return 0;
        });
      });
      ends = accept_one(listener, accepted);
      ASSERT_TRUE(ends);
      owner = loopback_peer_owner(ends->local, ends->remote, tables);
      ::close(accepted);
      EXPECT_EQ(held.get(), 0);
      EXPECT_EQ(owner.lookup, OwnerLookup::Found);
      EXPECT_EQ(owner.uid, other->uid());
    }
    ::close(listener);
  }
  if (::geteuid() != 0) std::printf("not root: another user's sockets not checked\n");
}

// A burst is looked up together, each connection answered in its place.
TEST(PeerOwner, BurstAnswersEachInOrder) {
  const Shape& shape = kShapes[0];
  std::uint16_t port = 0;
  int listener = listen_on(shape, port);
  ASSERT_GE(listener, 0);
  for (const SourceCase& src : kSources) {
    SCOPED_TRACE(src.name);
    std::vector<int> clients, accepted;
    std::vector<AcceptedEnds> burst;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(connect_to(shape, port));
      // Every other one closes before it is accepted.
      if (i % 2 == 1) {
        ::close(clients.back());
        clients.back() = -1;
      }
    }
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 6; ++i) {
      int fd = -1;
      auto ends = accept_one(listener, fd);
      ASSERT_TRUE(ends);
      burst.push_back(*ends);
      accepted.push_back(fd);
    }
    auto owners = loopback_peer_owners(burst, OwnerTables{src.source});
    ASSERT_EQ(owners.size(), burst.size());
    for (std::size_t i = 0; i < owners.size(); ++i) {
      EXPECT_EQ(owners[i].lookup, i % 2 == 0 ? OwnerLookup::Found : OwnerLookup::NotFound) << i;
    }
    for (int fd : accepted) ::close(fd);
    for (int fd : clients) {
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(listener);
}

// Tables of a test's own: entries for ends no socket has, to show how each kind of line is read,
// and tables that cannot be read.
TEST(PeerOwner, ProcTablesAsWritten) {
  auto dir = std::filesystem::temp_directory_path() / ("zul-proc-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string title =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  auto line = [](const char* local, const char* remote, const char* state, unsigned uid) {
    return std::string("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
  };
  // The far ends: 127.0.0.1:40000 (0x9C40) to the listener at 127.0.0.1:8080 (0x1F90), and
  // [::1]:40001 (0x9C41) to [::1]:8080.
  const char* v4_far = "0100007F:9C40";
  const char* v4_near = "0100007F:1F90";
  const char* mapped_far = "0000000000000000FFFF00000100007F:9C40";
  const char* mapped_near = "0000000000000000FFFF00000100007F:1F90";
  const char* v6_far = "00000000000000000000000001000000:9C41";
  const char* v6_near = "00000000000000000000000001000000:1F90";
  const ip::tcp::endpoint v4_listener(ip::make_address("127.0.0.1"), 8080);
  const ip::tcp::endpoint v4_peer(ip::make_address("127.0.0.1"), 40000);
  const ip::tcp::endpoint v6_listener(ip::make_address("::1"), 8080);
  const ip::tcp::endpoint v6_peer(ip::make_address("::1"), 40001);
  const ip::tcp::endpoint mapped_listener(ip::make_address("::ffff:127.0.0.1"), 8080);
  struct Case {
    const char* name;
    std::string tcp, tcp6;  // empty: no such file
    ip::tcp::endpoint local, remote;
    SocketOwner want;
  };
  const Case cases[] = {
      {"established",
       title + line(v4_far, v4_near, "01", 1234),
       title,
       v4_listener,
       v4_peer,
       {OwnerLookup::Found, 1234}},
      {"time-wait only",
       title + line(v4_far, v4_near, "06", 0),
       title,
       v4_listener,
       v4_peer,
       {OwnerLookup::NotFound, 0}},
      {"time-wait beside a new one",
       title + line(v4_far, v4_near, "06", 0) + line(v4_far, v4_near, "01", 1234),
       title,
       v4_listener,
       v4_peer,
       {OwnerLookup::Found, 1234}},
      {"closing",
       title + line(v4_far, v4_near, "04", 1234),
       title,
       v4_listener,
       v4_peer,
       {OwnerLookup::NotFound, 0}},
      {"IPv6 socket on a mapped address",
       title,
       title + line(mapped_far, mapped_near, "01", 1234),
       v4_listener,
       v4_peer,
       {OwnerLookup::Found, 1234}},
      {"seen from a mapped listener",
       title + line(v4_far, v4_near, "01", 1234),
       title,
       mapped_listener,
       v4_peer,
       {OwnerLookup::Found, 1234}},
      {"IPv6",
       title,
       title + line(v6_far, v6_near, "01", 1234),
       v6_listener,
       v6_peer,
       {OwnerLookup::Found, 1234}},
      {"not listed",
       title + line(v4_far, v4_near, "01", 1234),
       title,
       v4_listener,
       ip::tcp::endpoint(ip::make_address("127.0.0.1"), 40002),
       {OwnerLookup::NotFound, 0}},
      {"only tcp6 readable", "", title, v4_listener, v4_peer, {OwnerLookup::NotFound, 0}},
      {"no tables", "", "", v4_listener, v4_peer, {OwnerLookup::Unavailable, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [file, text] : {std::pair{"tcp", &c.tcp}, std::pair{"tcp6", &c.tcp6}}) {
      std::filesystem::remove(dir / file);
      if (!text->empty()) std::ofstream(dir / file) << *text;
    }
    auto owner = loopback_peer_owner(c.local, c.remote, {OwnerSource::ProcNet, dir.string()});
    EXPECT_EQ(owner.lookup, c.want.lookup);
    EXPECT_EQ(owner.uid, c.want.uid);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zul::platform
