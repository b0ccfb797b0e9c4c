// The browser transport on loopback, with a plain HTTP and WebSocket client: what the page's
// loading hands out, the bridge's admission, deep messages, and the bounds a connection flood
// meets (it needs no token).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "src/core/web_link.h"
#include "src/shell/assets.h"
#include "src/shell/browser.h"
#include "src/shell/page_notices.h"
#include "src/shell/single_instance.h"
#include "tests/lib/other_user.h"

namespace zul::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Running {
  std::shared_ptr<BrowserApp> app;
  std::uint16_t port = 0;
  std::string token;
};

// Starts a transport on an ephemeral loopback port. The dispatcher is never freed: the
// transport's thread may outlive the test.
Running start_transport(BrowserLimits limits = {}) {
  auto bound = BrowserApp::bind({"127.0.0.1", 0}, limits);
  EXPECT_TRUE(bound) << (bound ? "" : bound.error().chain());
  if (!bound) return {};
  auto app = *bound;
  auto* dispatcher = new Dispatcher(app, [](std::function<void()> f) { f(); });
  app->start(*dispatcher);
  std::string url = app->url();
  auto port = static_cast<std::uint16_t>(
      std::stoi(url.substr(url.rfind(':') + 1, url.find('/', 10) - url.rfind(':') - 1)));
  return {app, port, url.substr(url.find("token=") + 6)};
}

struct HttpReply {
  int status = 0;
  bool sets_cookie = false;
};

HttpReply request(std::uint16_t port, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  bool upgrade = false) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return {};
  stream.expires_after(5s);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(upgrade);  // a 101 has no body
  http::read_header(stream, buffer, parser, ec);
  if (ec) return {};
  const auto& res = parser.get();
  return {static_cast<int>(res.result_int()), res.find(http::field::set_cookie) != res.end()};
}

std::string first_file_asset() {
  for (const auto& a : embedded_assets().entries) {
    if (a.path != "/index.html") return std::string(a.path);
  }
  return {};
}

TEST(BrowserTransport, TheTokenNeverTravelsInACookie) {
  auto t = start_transport();
  ASSERT_TRUE(t.app);
  auto page = request(t.port, "/?token=" + t.token);
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.sets_cookie);
  // The page's files need no token (they are not secret); the Host rule still holds.
  auto file = first_file_asset();
  ASSERT_FALSE(file.empty());
  auto asset = request(t.port, file);
  EXPECT_EQ(asset.status, 200);
  EXPECT_FALSE(asset.sets_cookie);
  EXPECT_EQ(request(t.port, file, {{"Host", "evil.example:" + std::to_string(t.port)}}).status,
            403);
  EXPECT_EQ(request(t.port, "/").status, 403);

  // At the bridge no cookie stands in for the token, whatever it is called.
  const std::string cookies[] = {"zul_token_" + std::to_string(t.port) + "=" + t.token,
                                 "token=" + t.token, "a=1; zul_token=" + t.token};
  for (const auto& c : cookies) {
    EXPECT_EQ(request(t.port, "/bridge", {{"Cookie", c}}, true).status, 403) << c;
  }
  EXPECT_EQ(request(t.port, "/bridge?token=" + t.token, {}, true).status, 101);
}

struct PageSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  bool open(std::uint16_t port, const std::string& token) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token, ec);
    return !ec;
  }
  Json call(const std::string& text) {
    beast::error_code ec;
    ws.write(asio::buffer(text), ec);
    if (ec) return nullptr;
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return nullptr;
    return Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }
};

TEST(BrowserTransport, DeepBridgeMessageIsAnsweredAndTheTransportLives) {
  auto t = start_transport();
  ASSERT_TRUE(t.app);
  PageSocket page;
  ASSERT_TRUE(page.open(t.port, t.token));
  // 200,000 levels used to overflow the transport thread's stack.
  std::string deep = R"({"id":1,"cmd":"store_set","args":{"key":"k","value":)" +
                     std::string(200000, '[') + std::string(200000, ']') + "}}";
  EXPECT_EQ(page.call(deep), (Json{{"id", 1}, {"ok", false}, {"error", "JSON nested too deeply"}}));
  auto next = page.call(R"({"id":2,"cmd":"no_such_command"})");
  EXPECT_EQ(next["id"], 2);
  EXPECT_EQ(request(t.port, "/?token=" + t.token).status, 200);
}

// A link of 100,000 characters, as a member can publish it as a service's endpoint, used to
// overflow the transport thread's stack in the link check; it is refused with a text the page
// shows, by the command and by the browser page's own opener alike.
TEST(BrowserTransport, LongLinkIsRefusedAndTheTransportLives) {
  auto t = start_transport();
  ASSERT_TRUE(t.app);
  PageSocket page;
  ASSERT_TRUE(page.open(t.port, t.token));
  const std::string link = "https://example.invalid/" + std::string(100000 - 24, 'a');
  const Json refused{{"success", false}, {"error", kWebLinkTooLongText}};
  auto opened =
      page.call(Json{{"id", 1}, {"cmd", "open_external"}, {"args", {{"url", link}}}}.dump());
  EXPECT_EQ(opened, (Json{{"id", 1}, {"ok", true}, {"value", refused}}));
  auto own = page.call(
      Json{{"id", 2}, {"cmd", kPageOpenExternalOp}, {"args", {{"url", Json::array({link})}}}}
          .dump());
  EXPECT_EQ(own, (Json{{"id", 2}, {"ok", true}, {"value", refused}}));
  auto next = page.call(R"({"id":3,"cmd":"no_such_command"})");
  EXPECT_EQ(next["id"], 3);
  EXPECT_EQ(request(t.port, "/?token=" + t.token).status, 200);
}

TEST(BrowserTransport, PageSocketsSendAtOnce) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  configure_page_socket(accepted);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

bool closed_within(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(BrowserTransport, ConnectionsAreBoundedAndIdleOnesEnd) {
  auto t = start_transport({4, 300ms, 60s});
  ASSERT_TRUE(t.app);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_to(t.port));
  std::this_thread::sleep_for(100ms);
  int extra = connect_to(t.port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_within(extra, 1s));
  ::close(extra);
  // Without a first request in time, the idle ones go too, and the page loads again.
  for (int fd : idle) {
    EXPECT_TRUE(closed_within(fd, 3s));
    ::close(fd);
  }
  EXPECT_EQ(request(t.port, "/?token=" + t.token).status, 200);
}

// A flood of token-less connections (any local user can open them: the page's files need no
// token) cannot keep the owner's page and bridge out.
TEST(BrowserTransport, TokenlessConnectionsNeverHoldEveryPlace) {
  auto t = start_transport({6, 10s, 60s, 2});
  ASSERT_TRUE(t.app);
  std::vector<int> flood;
  for (int i = 0; i < 12; ++i) flood.push_back(connect_to(t.port));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(request(t.port, "/?token=" + t.token).status, 200);
  PageSocket page;
  EXPECT_TRUE(page.open(t.port, t.token));
  int open = 0;
  for (int fd : flood) {
    if (fd >= 0 && !closed_within(fd, 20ms)) ++open;
    ::close(fd);
  }
  EXPECT_LE(open, 4);  // at most the places that need no token
}

// A connection is kept alive for more requests only once it has shown the token.
TEST(BrowserTransport, OnlyConnectionsThatShowedTheTokenStayOpen) {
  auto t = start_transport();
  ASSERT_TRUE(t.app);
  const auto file = first_file_asset();
  ASSERT_FALSE(file.empty());
  auto exchange = [&](beast::tcp_stream& stream, beast::flat_buffer& buffer,
                      const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(t.port));
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  asio::io_context io;
  {
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), t.port));
    stream.expires_after(5s);
    beast::flat_buffer buffer;
    auto res = exchange(stream, buffer, file);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_FALSE(res.keep_alive());
    char c;
    beast::error_code ec;
    stream.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  {
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), t.port));
    stream.expires_after(5s);
    beast::flat_buffer buffer;
    auto page = exchange(stream, buffer, "/?token=" + t.token);
    EXPECT_EQ(page.result_int(), 200u);
    EXPECT_TRUE(page.keep_alive());
    auto res = exchange(stream, buffer, file);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.keep_alive());
  }
}

// The rest use system calls only: they may run in a child forked from this threaded process.

// One request on a new connection, answered within five seconds: its status (0: none).
int fetch_status(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char head[16] = {};
  std::size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < sizeof head - 1 && ::poll(&p, 1, 5000) == 1) {
    ssize_t n = ::recv(fd, head + got, sizeof head - 1 - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // "HTTP/1.1 200 "
  if (got < 12 || std::memcmp(head, "HTTP/1.1 ", 9) != 0) return 0;
  return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

// Loads the page as a browser without kept-alive connections would: every request on a new
// connection. The number of requests not answered with 200 (at most 98).
int load_page(std::uint16_t port, const std::vector<std::string>& requests, int times) {
  int failed = 0;
  for (int t = 0; t < times; ++t) {
    for (const auto& r : requests) {
      if (fetch_status(port, r) != 200) ++failed;
    }
  }
  return std::min(failed, 98);  // a child's exit status
}

// Keeps `width` connections open without a request, replacing one after another, until `stop`
// is readable or the bounds are reached (at most 200,000 connections, 20 s). 0: it flooded.
int flood(std::uint16_t port, int stop, int width) {
  int ring[64];
  width = std::min(width, 64);
  std::fill(ring, ring + width, -1);
  auto started = std::chrono::steady_clock::now();
  long made = 0;
  for (long i = 0; i < 200000; ++i) {
    if (i % 64 == 0) {
      pollfd p{stop, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0 || std::chrono::steady_clock::now() - started > 20s) break;
    }
    int& slot = ring[i % width];
    if (slot >= 0) ::close(slot);
    slot = connect_to(port);
    if (slot >= 0) ++made;
  }
  for (int k = 0; k < width; ++k) {
    if (ring[k] >= 0) ::close(ring[k]);
  }
  return made > 1000 ? 0 : 1;
}

// Another local account's flood of token-less connections, while the owner's page loads: once
// the page's user has shown the token, its file fetches hold their places. Either side may be the
// other account: a client run as root is opened in its user's own browser.
TEST(BrowserTransport, AnotherUsersFloodLeavesThePageLoadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a throwaway user";
  testing::OtherUser user("zulpg");
  ASSERT_TRUE(user.ok()) << "useradd failed";
  struct Case {
    const char* name;
    bool page_as_other;
  };
  for (const Case& c :
       {Case{"flood from another user", false}, Case{"page opened by another user", true}}) {
    SCOPED_TRACE(c.name);
    auto t = start_transport({8, 5s, 60s, 2});
    ASSERT_TRUE(t.app);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(t.port) + "\r\n\r\n";
    std::vector<std::string> requests{"GET /?token=" + t.token + " HTTP/1.1\r\n" + host};
    for (const auto& a : embedded_assets().entries) {
      if (a.path != "/index.html")
        requests.push_back("GET " + std::string(a.path) + " HTTP/1.1\r\n" + host);
    }
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::future<int> flooding = std::async(std::launch::async, [&] {
      return c.page_as_other ? flood(t.port, stop[0], 40) : user.run_as([&] {
        ::close(stop[1]);  // the end whose closing stops it
        return flood(t.port, stop[0], 40);
      });
    });
    std::this_thread::sleep_for(300ms);
    int failed = c.page_as_other ? user.run_as([&] { return load_page(t.port, requests, 5); })
                                 : load_page(t.port, requests, 5);
    ::close(stop[1]);
    EXPECT_EQ(flooding.get(), 0);
    ::close(stop[0]);
    EXPECT_EQ(failed, 0);
  }
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(BrowserTransport, DescriptorExhaustionPausesEveryListener) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto dir = std::filesystem::temp_directory_path() / ("zul-exhaust-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto claim = claim_instance(dir);
  ASSERT_TRUE(claim && claim->server) << (claim ? "" : claim.error().chain());
  claim->server->serve([](std::string, InstanceServer::Reply reply) { reply(R"({"ok":true})"); });
  auto t = start_transport();
  ASSERT_TRUE(t.app);

  int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_descriptors() + 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(t.port);
    if (fd < 0) break;
    flood.push_back(fd);
  }
  // A connection waits for the instance listener while no descriptor is free.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, claim->socket_path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The listeners wait instead of retrying at full speed.
  double before = cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds() - before, 0.5);

  for (int fd : flood) ::close(fd);
  ::close(waiting);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(flood.size(), 0u);
  // Both listeners go on once descriptors are free.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request(t.port, "/?token=" + t.token).status, 200);
  auto answer = send_to_instance(claim->socket_path, "{}", 3s);
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, R"({"ok":true})");
  claim->server.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zul::shell
