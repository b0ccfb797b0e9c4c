#include "src/proxy/local_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "src/core/runtime.h"
#include "src/proxy/pac.h"
#include "tests/core/log_files.h"
#include "tests/lib/other_user.h"
#include "tests/proxy/scripted_peer.h"

namespace zul {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::PeerStep;
using testing::ScriptedPeer;
namespace ba = boost::asio;

// A running local proxy for one test, stopped at its end.
struct Proxy {
  explicit Proxy(OutletUpstream upstream, LocalProxyOptions options = {}) {
    auto l = bind_loopback_listener(Runtime::get().io(), "bind");
    EXPECT_TRUE(l);
    port = l->local_endpoint().port();
    task = spawn_local_proxy(Runtime::get().io(), std::move(*l), shutdown, std::move(upstream),
                             stats, options);
  }
  ~Proxy() {
    shutdown->fire();
    EXPECT_TRUE(await_proxy_tasks({}, task, 800ms));
  }
  std::optional<std::string> last_error() { return stats->last_error.get(); }
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<ActiveProxyStats> stats = std::make_shared<ActiveProxyStats>();
  TaskHandle task;
  std::uint16_t port = 0;
};

// A plain blocking client.
struct Client {
  explicit Client(std::uint16_t port) : s(io) {
    s.connect({ba::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& b) { ba::write(s, ba::buffer(b)); }
  std::string read_exactly(std::size_t n) {
    std::string b(n, '\0');
    ba::read(s, ba::buffer(b));
    return b;
  }
  // Everything until the proxy closes the connection.
  std::string read_to_end() {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    while (true) {
      std::size_t n = s.read_some(ba::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  ba::io_context io;
  ba::ip::tcp::socket s;
};

// Waits until the condition holds, 5 s at most.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

const std::string k502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
    "502 Bad Gateway\n";

TEST(LocalProxy, ErrorResponseText) {
  EXPECT_EQ(http_error_response(502, "Bad Gateway"), k502);
}

TEST(LocalProxy, ConnectTunnelThroughHttpOutlet) {
  ScriptedPeer outlet(
      {PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\nEARLY"), PeerStep::echo()});
  Proxy proxy({outlet.address(), OutletKind::HttpConnect});
  Client c(proxy.port);
  c.send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nfirst");
  EXPECT_EQ(c.read_exactly(kConnectEstablished.size()), kConnectEstablished);
  EXPECT_EQ(c.read_exactly(5), "EARLY");
  EXPECT_EQ(c.read_exactly(5), "first");
  c.send("more");
  EXPECT_EQ(c.read_exactly(4), "more");
  EXPECT_EQ(outlet.received(),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nfirstmore");
  c.s.shutdown(ba::socket_base::shutdown_send);
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(eventually([&] { return proxy.stats->matched_connections == 1; }));
  EXPECT_FALSE(proxy.last_error());
}

TEST(LocalProxy, AbsoluteFormThroughSocksOutlet) {
  ScriptedPeer outlet({PeerStep::expect(3), PeerStep::send(bytes({5, 0})), PeerStep::expect(10),
                       PeerStep::send(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})), PeerStep::echo()});
  Proxy proxy({outlet.address(), OutletKind::Socks5});
  Client c(proxy.port);
  const std::string forwarded = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  c.send("GET http://198.51.100.3:8080/a?b=1 HTTP/1.1\r\nHost: x\r\n\r\nBODY");
  EXPECT_EQ(c.read_exactly(forwarded.size() + 4), forwarded + "BODY");
  EXPECT_EQ(outlet.received(),
            bytes({5, 1, 0, 5, 1, 0, 1, 198, 51, 100, 3, 0x1F, 0x90}) + forwarded + "BODY");
}

TEST(LocalProxy, OutletFailuresAnswer502) {
  std::uint16_t closed;
  {
    ScriptedPeer gone({});
    closed = gone.port();
  }
  {
    Proxy proxy({"127.0.0.1:" + std::to_string(closed), OutletKind::HttpConnect});
    Client c(proxy.port);
    c.send("CONNECT a.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), k502);
    EXPECT_TRUE(eventually([&] { return proxy.last_error() == std::string(kProxyFailureText); }));
  }
  // A SOCKS5 outlet that goes away mid-exchange is a closed peer: lastError is left alone.
  {
    ScriptedPeer outlet({PeerStep::expect(3), PeerStep::send(bytes({5})), PeerStep::close()});
    Proxy proxy({outlet.address(), OutletKind::Socks5});
    proxy.stats->last_error.set("before");
    Client c(proxy.port);
    c.send("CONNECT a.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), k502);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(proxy.last_error(), "before");
  }
  // A silent outlet: the exchange limit ends it with the same reply.
  {
    ScriptedPeer outlet({PeerStep::stall()});
    LocalProxyOptions o;
    o.exchange_limit = 300ms;
    Proxy proxy({outlet.address(), OutletKind::HttpConnect}, o);
    Client c(proxy.port);
    c.send("CONNECT a.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), k502);
  }
}

TEST(LocalProxy, BadHeadsCloseWithoutReply) {
  ScriptedPeer outlet(
      {PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\n"), PeerStep::echo()});
  LocalProxyOptions o;
  o.head_time = 300ms;
  Proxy proxy({outlet.address(), OutletKind::HttpConnect}, o);
  const std::vector<std::string> heads{
      "",                                                       // closes at once
      "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",  // origin form
      "GET https://example.com/ HTTP/1.1\r\n\r\n",              // clear text to 443
      "CONNECT 198.51.100.7:abc HTTP/1.1\r\n\r\n",              // not a port
      std::string(70000, 'x'),                                  // oversized
      "CONNECT a.example:443 HTTP/1.1\r\n",                     // never completed: slow
  };
  std::uint64_t n = 0;
  for (const auto& h : heads) {
    proxy.stats->last_error.set(std::nullopt);
    Client c(proxy.port);
    boost::system::error_code ec;
    if (!h.empty()) ba::write(c.s, ba::buffer(h), ec);
    if (h.empty()) {
      // Closed once accepted: one closed before has no owner to serve, and is not counted.
      EXPECT_TRUE(eventually([&] { return proxy.stats->matched_connections == n + 1; }));
      c.s.shutdown(ba::socket_base::shutdown_send);
    }
    EXPECT_EQ(c.read_to_end(), "") << h.substr(0, 40);
    ++n;
    EXPECT_TRUE(eventually([&] { return proxy.last_error() == std::string(kProxyFailureText); }))
        << h.substr(0, 40);
  }
  EXPECT_EQ(proxy.stats->matched_connections, n);
  EXPECT_EQ(outlet.connections(), 0);
}

TEST(LocalProxy, IdleTunnelCloses) {
  ScriptedPeer outlet(
      {PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\n"), PeerStep::echo()});
  LocalProxyOptions o;
  o.idle_limit = 300ms;
  Proxy proxy({outlet.address(), OutletKind::HttpConnect}, o);
  Client c(proxy.port);
  c.send("CONNECT a.example:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_exactly(kConnectEstablished.size()), kConnectEstablished);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

struct Pac {
  explicit Pac(std::chrono::milliseconds head_time = 10s, ListenerLimits limits = {}) {
    auto l = bind_loopback_listener(Runtime::get().io(), "bind");
    EXPECT_TRUE(l);
    port = l->local_endpoint().port();
    task = spawn_pac_service(Runtime::get().io(), std::move(*l), script, stats, shutdown, head_time,
                             limits);
  }
  ~Pac() {
    shutdown->fire();
    await_proxy_tasks(task, {}, 800ms);
  }
  std::shared_ptr<const std::string> script =
      std::make_shared<const std::string>("function FindProxyForURL(u, h) { return 'DIRECT'; }\n");
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<ActiveProxyStats> stats = std::make_shared<ActiveProxyStats>();
  TaskHandle task;
  std::uint16_t port = 0;
};

TEST(PacService, ServesAndRefuses) {
  Pac pac(300ms);
  {
    Client c(pac.port);
    c.send("GET /zul-proxy.pac?source=zul HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), pac_reply("GET /zul-proxy.pac HTTP/1.1\r\n\r\n", *pac.script));
  }
  {
    Client c(pac.port);
    c.send("GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), kPacNotFound);
  }
  for (const std::string& bad : {std::string(9000, 'x'), std::string("GET /zul-proxy.pac")}) {
    Client c(pac.port);
    boost::system::error_code ec;
    ba::write(c.s, ba::buffer(bad), ec);
    EXPECT_EQ(c.read_to_end(), "");
  }
  pac.shutdown->fire();
  EXPECT_TRUE(await_proxy_tasks(pac.task, {}, 800ms));
  ba::io_context io;
  ba::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({ba::ip::make_address("127.0.0.1"), pac.port}, ec);
  EXPECT_EQ(ec, ba::error::connection_refused);
}

// Running out of descriptors does not end a listener: it pauses and serves the connection once a
// descriptor is free again.
TEST(PacService, SurvivesDescriptorExhaustion) {
  Pac pac;
  // The clients' descriptors exist before the limit drops; connecting needs no new one. The
  // context is declared first so that it outlives the sockets made on it.
  ba::io_context io;
  std::vector<std::unique_ptr<ba::ip::tcp::socket>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<ba::ip::tcp::socket>(io));
    clients.back()->open(ba::ip::tcp::v4());
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // A new descriptor takes the lowest free number, and the limit bounds that number: at 0 none
  // can be made at all. A limit at the count of open ones left room whenever another thread
  // closed one after the count (the last test's connections ending), and the listener then
  // accepted and met the limit only in the owner lookup, which refuses.
  rlimit low = old;
  low.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (auto& c : clients) c->connect({ba::ip::make_address("127.0.0.1"), pac.port});
  std::this_thread::sleep_for(400ms);  // the listener meets EMFILE and pauses
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (auto& c : clients) {
    ba::write(*c, ba::buffer(std::string("GET /zul-proxy.pac HTTP/1.1\r\n\r\n")));
    std::string out;
    boost::system::error_code ec;
    char buf[1024];
    while (true) {
      std::size_t n = c->read_some(ba::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK");
  }
  EXPECT_FALSE(pac.stats->last_error.get());
}

const std::string kPacGet = "GET /zul-proxy.pac HTTP/1.1\r\n\r\n";

// Idle connections beyond the cap are closed as they come, and a freed place serves again.
TEST(ListenerLimits, ConnectionsBeyondTheCapAreClosed) {
  ListenerLimits limits;
  limits.max_connections = 3;
  Pac pac(10s, limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(pac.port));
  // Each idle connection takes its place once accepted; a full request beyond them is refused.
  bool refused = eventually([&] {
    Client extra(pac.port);
    boost::system::error_code ec;
    ba::write(extra.s, ba::buffer(kPacGet), ec);
    return extra.read_to_end().empty();
  });
  EXPECT_TRUE(refused);
  idle.pop_back();
  EXPECT_TRUE(eventually([&] {
    Client again(pac.port);
    boost::system::error_code ec;
    ba::write(again.s, ba::buffer(kPacGet), ec);
    return again.read_to_end().substr(0, 15) == "HTTP/1.1 200 OK";
  }));
}

// A head that stops coming is cut after the silence limit, long before its whole time; one that
// trickles in keeps going.
TEST(ListenerLimits, SilentHeadIsCut) {
  ListenerLimits limits;
  limits.head_silence = 300ms;
  {
    Pac pac(10s, limits);
    Client c(pac.port);
    c.send("GET /zul-proxy.pac");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  {
    Pac pac(10s, limits);
    Client c(pac.port);
    for (char ch : kPacGet) {
      c.send(std::string(1, ch));
      std::this_thread::sleep_for(30ms);  // 1 s in all, ten times the silence limit
    }
    EXPECT_EQ(c.read_to_end().substr(0, 15), "HTTP/1.1 200 OK");
  }
  {
    ScriptedPeer outlet({PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\n")});
    LocalProxyOptions o;
    o.limits = limits;
    Proxy proxy({outlet.address(), OutletKind::HttpConnect}, o);
    Client c(proxy.port);
    c.send("CONNECT a.example:443 HTTP/1.1\r\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(outlet.connections(), 0);
  }
}

TEST(ListenerLimits, DescriptorLimitRaisedToHard) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 64) GTEST_SKIP() << "hard descriptor limit too small to lower";
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto now = platform::raise_descriptor_limit();
  rlimit after{};
  getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, old.rlim_max);
  EXPECT_EQ(now, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
  setrlimit(RLIMIT_NOFILE, &old);
}

// From a child process: connects to the port, sends the bytes and reads until the other side
// closes (5 s at most). 0: closed without a byte; 1: answered; 2: could not connect.
int connect_and_read(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  long got = 0;
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  return got > 0 ? 1 : 0;
}

// From a child process: opens `n` connections, sends the bytes on each and closes it at once,
// without waiting for an answer. 0: every connection was made.
int send_and_close(std::uint16_t port, const std::string& bytes, int n) {
  // The parent holds every descriptor its limit allows; this side needs its own.
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ++failed;
    } else {
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
  return failed == 0 ? 0 : 1;
}

// While it lives, this process holds every descriptor its limit allows, so no listener can
// accept: new connections wait in the backlog.
class DescriptorsHeld {
 public:
  DescriptorsHeld() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      ++open;
    }
    rlimit low = saved_;
    low.rlim_cur = open + 16;
    held_.reserve(64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; held_.size() < 64 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      held_.push_back(fd);
    }
  }
  ~DescriptorsHeld() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

const platform::OwnerSource kOwnerSources[] = {platform::OwnerSource::Automatic,
                                               platform::OwnerSource::SockDiag,
                                               platform::OwnerSource::ProcNet};

// Another account on the machine sees both ports (in ss, and in the PAC script) but is served by
// neither: its connections are closed unread, and the outlet is never reached, whichever table
// names the owner. A request sent and closed before the proxy accepts it leaves an entry that
// names root, which a client run as root must not take for its own.
TEST(ListenerLimits, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a throwaway user";
  testing::OtherUser user("zulpx");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  const std::string connect = "CONNECT 198.51.100.2:80 HTTP/1.1\r\n\r\n";
  for (auto source : kOwnerSources) {
    SCOPED_TRACE(static_cast<int>(source));
    ScriptedPeer outlet({PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\nHI")});
    LocalProxyOptions options;
    options.limits.owners.source = source;
    Proxy proxy({outlet.address(), OutletKind::HttpConnect}, options);
    Pac pac(10s, options.limits);
    struct Case {
      const char* name;
      std::uint16_t port;
      std::string request;
    };
    for (const Case& c : {Case{"proxy", proxy.port, connect}, Case{"pac", pac.port, kPacGet}}) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(user.run_as([&] { return connect_and_read(c.port, c.request); }), 0) << c.name;
      }
    }
    {
      DescriptorsHeld held;
      EXPECT_EQ(user.run_as([&] { return send_and_close(proxy.port, connect, 20); }), 0);
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);  // the proxy accepts them all once descriptors are free
    EXPECT_EQ(outlet.connections(), 0);
    // The owner is still served.
    for (const Case& c : {Case{"proxy", proxy.port, connect}, Case{"pac", pac.port, kPacGet}}) {
      EXPECT_EQ(connect_and_read(c.port, c.request), 1) << c.name;
    }
    EXPECT_EQ(outlet.connections(), 1);
  }
}

// When no table can be read, no one can be told from another user: nothing is served.
TEST(ListenerLimits, UnreadableTablesRefuseEveryone) {
  ScriptedPeer outlet({PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\nHI")});
  LocalProxyOptions options;
  options.limits.owners = {platform::OwnerSource::ProcNet, "/nonexistent/zul-proc"};
  Proxy proxy({outlet.address(), OutletKind::HttpConnect}, options);
  Pac pac(10s, options.limits);
  EXPECT_EQ(connect_and_read(proxy.port, "CONNECT 198.51.100.2:80 HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(connect_and_read(pac.port, kPacGet), 0);
  EXPECT_EQ(outlet.connections(), 0);
}

// The refusals are recorded within a share, again in every window: the other user's flood of
// connections can neither fill the log nor push out the only record of itself.
TEST(ListenerLimits, RefusalsOfAnotherUserAreRecordedWithinAShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a throwaway user";
  testing::OtherUser user("zulpl");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  testing::LogFiles files;
  ASSERT_TRUE(files.ok());
  Pac pac;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(user.run_as([&] { return connect_and_read(pac.port, kPacGet); }), 0);
  }
  EXPECT_TRUE(files.start_kept());
  const auto refused =
      files.lines_with("拒绝其他用户的连接 uid=" + std::to_string(user.uid())).count;
  EXPECT_GE(refused, 2u);
  EXPECT_LE(refused, log::RecordLimiter::Shares{}.per_source);
}

// The owner lookup names this process for its own connections, on either address family.
TEST(ListenerLimits, OwnerOfOwnLoopbackSocket) {
  ba::io_context io;
  for (auto addr : {ba::ip::make_address("127.0.0.1"), ba::ip::make_address("::1")}) {
    boost::system::error_code ec;
    ba::ip::tcp::acceptor a(io);
    a.open(addr.is_v4() ? ba::ip::tcp::v4() : ba::ip::tcp::v6(), ec);
    if (!ec) a.bind({addr, 0}, ec);
    if (!ec) a.listen(4, ec);
    if (ec) continue;  // no IPv6 loopback here
    ba::ip::tcp::socket c(io), s(io);
    c.connect(a.local_endpoint());
    a.accept(s);
    auto owner = platform::loopback_peer_owner(s.local_endpoint(), s.remote_endpoint());
    EXPECT_EQ(owner.lookup, platform::OwnerLookup::Found) << addr.to_string();
    EXPECT_EQ(owner.uid, ::geteuid());
    c.close();
    s.close();
  }
}

}  // namespace
}  // namespace zul
