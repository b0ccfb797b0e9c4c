// The notification service on loopback: real sockets, an ephemeral port, injected ranges.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "src/core/runtime.h"
#include "src/peers/http_server.h"
#include "src/peers/notification_slot.h"
#include "tests/peers/support.h"

namespace zul {
namespace {

using namespace std::chrono_literals;

// Drives a running notification service over loopback TCP and checks its replies, limits, logging
// and shutdown. The Service fixture starts it on the shared runtime with a RecordingApp; tests
// send raw HTTP bytes, read the reply, then ask the app which notices came. A reply does not wait
// for its notice, so the app is waited on even after a 200. Options lower the limits or change the
// allowed sources to bring an edge within reach. The last two tests start the service through a
// NotificationServerSlot instead.
constexpr const char* kTap = R"({"device_name":"Alpha"})";

// Holds one running service and the app it reports to. A failed start is recorded with EXPECT,
// since gtest's ASSERT macros cannot be used in a constructor; service then stays null and port()
// gives 0.
class Service {
 public:
  explicit Service(NotificationServiceOptions options = {}) {
    // Address and port are overwritten whatever the caller set. Port 0 lets the system pick a free
    // one, so several services can run side by side and port() tells which was chosen.
    options.bind_address = "127.0.0.1";
    options.port = 0;
    auto started = NotificationService::start(Runtime::get().io(), app, std::move(options));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().chain());
    if (started) service = *started;
  }
  unsigned short port() const { return service ? service->port() : 0; }

  // Initialised at its declaration, so it exists before the constructor's body passes it to
  // start().
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  std::shared_ptr<NotificationService> service;
};

// Leaves loopback out of the allowed ranges, which makes the tests' own connections refused
// sources.
NotificationServiceOptions only_documentation_range() {
  NotificationServiceOptions o;
  o.allowed_sources = {{boost::asio::ip::make_address_v4("192.0.2.0"), 24}};
  return o;
}

TEST(NotificationService, AcceptedMessages) {
  Service s;
  auto tap = test::raw_exchange(s.port(), test::http_request("POST", "/tap", kTap));
  EXPECT_EQ(tap.status, 200);
  EXPECT_TRUE(tap.body.empty());
  EXPECT_TRUE(tap.has_header("Access-Control-Allow-Methods"));
  EXPECT_FALSE(tap.has_header("Access-Control-Allow-Origin"));
  // The query string plays no part in choosing the handler.
  auto msg =
      test::raw_exchange(s.port(), test::http_request("POST", "/private_message?x=1",
                                                      R"({"device_name":"Alpha","message":"hi"})"));
  EXPECT_EQ(msg.status, 200);
  // Over loopback: no member of the network sent them, this computer did.
  EXPECT_EQ(s.app->wait_for(2), (std::vector<std::pair<std::string, std::string>>{
                                    {"拍一拍通知", "Alpha（来自本机，非网络成员） 拍了拍你"},
                                    {"私信来自 Alpha（来自本机，非网络成员）", "hi"}}));
}

// The reply does not wait for the desktop, yet the desktop shows the notices in the order they
// came, even when it is slow with one of them.
TEST(NotificationService, NoticesKeepTheirOrder) {
  Service s;
  // Set before the first request, so the nudge is the slow one. Were each notice shown
  // independently, "one" could overtake it during these 200 ms.
  s.app->slow_first = 200ms;
  EXPECT_EQ(test::raw_exchange(s.port(), test::http_request("POST", "/tap", kTap)).status, 200);
  for (const char* text : {"one", "two", "three"}) {
    const std::string body = std::string(R"({"device_name":"Alpha","message":")") + text + "\"}";
    // Each exchange ends with its reply before the next begins, which fixes the order of arrival
    // that is checked below.
    EXPECT_EQ(
        test::raw_exchange(s.port(), test::http_request("POST", "/private_message", body)).status,
        200);
  }
  const auto shown = s.app->wait_for(4);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].first, "拍一拍通知");
  EXPECT_EQ(shown[1].second, "one");
  EXPECT_EQ(shown[2].second, "two");
  EXPECT_EQ(shown[3].second, "three");
}

TEST(NotificationService, KeepAliveServesSeveralRequests) {
  Service s;
  // The length must match the body exactly, because the second request starts at the byte right
  // after it.
  std::string one = "POST /tap HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(std::string(kTap).size()) + "\r\n\r\n" + kTap;
  test::RawConnection c(s.port());
  // Both requests go out in one write, so the service must keep the bytes it has read past the
  // first body and parse them as the next request.
  ASSERT_TRUE(c.send(one + one));
  std::string got = c.read_all(500ms);
  EXPECT_EQ(got.find("HTTP/1.1 200"), 0u);
  // Searching from offset 10 skips the first status line at offset 0, so a match means a second
  // reply.
  EXPECT_NE(got.find("HTTP/1.1 200", 10), std::string::npos);
  EXPECT_EQ(s.app->wait_for(2).size(), 2u);
}

// allowed_source selects the service that gets the request, the open or the closed one.
// cors_headers says whether the reply carries Access-Control-Allow-Methods;
// Access-Control-Allow-Origin is expected on none.
struct StatusCase {
  const char* what;
  bool allowed_source;
  std::string request;
  int status;
  bool cors_headers;
};

// The rows also fix which check wins. A refused source gets 403 even when its body is too large,
// an Origin header gets 403 even from an allowed source, and a preflight without Origin gets 204
// even from a refused one.
TEST(NotificationService, Admission) {
  // Declares one byte too many and sends no body, so the answer must come from the declared length
  // alone.
  const std::string oversize_head = "POST /tap HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(kNotificationBodyLimit + 1) + "\r\n\r\n";
  const StatusCase cases[] = {
      {"refused source", false, test::http_request("POST", "/tap", kTap), 403, true},
      {"refused source, message", false,
       test::http_request("POST", "/private_message", R"({"device_name":"A","message":"m"})"), 403,
       true},
      // The source is judged on the head: an oversized body from a refused source is never read.
      {"refused source, oversized body", false, oversize_head, 403, true},
      {"oversized body", true, oversize_head, 413, false},
      {"browser page", true,
       test::http_request("POST", "/tap", kTap, "Origin: http://evil.example\r\n"), 403, false},
      {"browser preflight", true,
       test::http_request("OPTIONS", "/tap", "", "Origin: http://evil.example\r\n"), 403, false},
      {"preflight without origin", false, test::http_request("OPTIONS", "/private_message", ""),
       204, true},
      {"other method", true, test::http_request("GET", "/tap", ""), 405, false},
      {"other path", true, test::http_request("POST", "/", kTap), 404, false},
      {"invalid body", true, test::http_request("POST", "/tap", "[1]"), 400, true},
      {"garbage head", true, "NOT HTTP\r\n\r\n", 400, false},
  };
  Service open;
  Service closed(only_documentation_range());
  for (const auto& c : cases) {
    auto port = c.allowed_source ? open.port() : closed.port();
    auto r = test::raw_exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.has_header("Access-Control-Allow-Methods"), c.cors_headers) << c.what;
    EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin")) << c.what;
  }
  // No row may produce a notice, so one look after the loop covers them all; the 100 ms leave time
  // for a stray one to arrive.
  EXPECT_TRUE(open.app->wait_for(1, 100ms).empty());
  EXPECT_TRUE(closed.app->wait_for(1, 100ms).empty());
}

TEST(NotificationService, RefusedSourceIsLogged) {
  test::LogCapture log("zul_client_lib::http_server");
  Service s(only_documentation_range());
  test::raw_exchange(s.port(), test::http_request("POST", "/tap", kTap));
  // The body has no message field and would be invalid here, yet the refusal is what gets logged:
  // the source is judged before the body.
  test::raw_exchange(s.port(), test::http_request("POST", "/private_message", kTap));
  EXPECT_TRUE(log.contains("已拒绝来自非允许地址 127.0.0.1 的拍一拍通知"));
  EXPECT_TRUE(log.contains("已拒绝来自非允许地址 127.0.0.1 的私信通知"));
}

TEST(NotificationService, BodyLimit) {
  Service s;
  // Exactly the limit is read and judged.
  std::string body = kTap;
  // Spaces after the JSON value are allowed, so the padded body is exactly at the limit and still
  // a valid nudge.
  body.resize(kNotificationBodyLimit, ' ');
  auto at_limit = test::raw_exchange(s.port(), test::http_request("POST", "/tap", body), 5s);
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(s.app->wait_for(1).size(), 1u);

  // A chunked body is held to the same limit while it arrives.
  NotificationServiceOptions small;
  small.body_limit = 32;
  Service t(small);
  std::string chunk = kTap;
  // The nudge is 23 bytes and would fit into 32; the padding takes it to 40, which is the 28 in
  // hexadecimal that announces the chunk. With no Content-Length to judge beforehand, the bytes
  // must be counted as they come in.
  chunk.resize(40, ' ');
  std::string chunked =
      "POST /tap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + chunk +
      "\r\n0\r\n\r\n";
  EXPECT_EQ(test::raw_exchange(t.port(), chunked).status, 413);
}

TEST(NotificationService, IncompleteBody) {
  Service s;
  std::string head = "POST /tap HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"device";
  // Half-closing ends the sending side but leaves the reply readable. The service sees the stream
  // end after 8 of 40 announced bytes and answers 400.
  auto r = test::raw_exchange(s.port(), head, 2s, /*half_close=*/true);
  EXPECT_EQ(r.status, 400);
}

// The deadline covers the connection from its start: the silent row never sends a byte, so a clock
// started by the first byte would never cut it.
TEST(NotificationService, SlowSenderIsCut) {
  NotificationServiceOptions o;
  o.request_deadline = 300ms;
  Service s(o);
  struct {
    const char* what;
    std::string partial;
  } cases[] = {
      {"silent", ""},
      {"half a head", "POST /tap HTTP/1.1\r\nHost:"},
      {"half a body", "POST /tap HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"dev"},
  };
  for (const auto& c : cases) {
    test::RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(c.partial)) << c.what;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.closed_within(3s)) << c.what;
    // The tighter bound of the two: waiting up to 3 s lets a late close be reported as slow rather
    // than as missing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.what;
  }
}

TEST(NotificationService, ConnectionLimit) {
  NotificationServiceOptions o;
  o.max_connections = 2;
  Service s(o);
  // Held by pointer so that the connection can be closed in the middle of the test, giving its
  // slot back.
  auto first = std::make_unique<test::RawConnection>(s.port());
  test::RawConnection second(s.port());
  // Let the service take both before the third arrives.
  std::this_thread::sleep_for(100ms);
  test::RawConnection third(s.port());
  EXPECT_TRUE(third.closed_within(1s));
  first.reset();
  // The service needs a moment to notice the close. The second connection is still open, so the
  // request below gets through only if the first one's slot was freed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::raw_exchange(s.port(), test::http_request("POST", "/tap", kTap)).status, 200);
}

// Refused sources are counted apart from peers, so idle connections from them cannot use up the
// places peers need.
TEST(NotificationService, RefusedSourcesTakeNoPeerSlot) {
  // Peers come from 127.0.0.2; everything from 127.0.0.1 is a refused source.
  NotificationServiceOptions o;
  o.allowed_sources = {{boost::asio::ip::make_address_v4("127.0.0.2"), 32}};
  Service s(o);
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<test::RawConnection>(s.port(), "127.0.0.1"));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(200ms);
  // Past its own few slots, a refused source is cut at once.
  test::RawConnection extra(s.port(), "127.0.0.1");
  EXPECT_TRUE(extra.closed_within(1s));
  // Every peer slot is still free.
  std::vector<std::unique_ptr<test::RawConnection>> peers;
  // All peers connect before the first one sends, so the full max_connections are open at once
  // while the refused connections are still held.
  for (std::size_t i = 0; i < o.max_connections; ++i) {
    peers.push_back(std::make_unique<test::RawConnection>(s.port(), "127.0.0.2"));
  }
  for (auto& p : peers) {
    ASSERT_TRUE(p->send(test::http_request("POST", "/tap", kTap)));
    EXPECT_EQ(p->read_all(3s).find("HTTP/1.1 200"), 0u);
  }
  EXPECT_EQ(s.app->wait_for(o.max_connections).size(), o.max_connections);
  // A refused source that does send a request still gets its 403.
  idle.clear();
  // Gives the service time to release the closed connections; otherwise this one could be cut like
  // the extra one above, before its request is read.
  std::this_thread::sleep_for(100ms);
  test::RawConnection late(s.port(), "127.0.0.1");
  ASSERT_TRUE(late.send(test::http_request("POST", "/tap", kTap)));
  EXPECT_EQ(late.read_all(3s).find("HTTP/1.1 403"), 0u);
}

TEST(NotificationService, GracefulStop) {
  Service s;
  const auto port = s.port();
  test::RawConnection busy(port);
  test::RawConnection idle(port);
  std::string body = kTap;
  std::string head =
      "POST /tap HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  // Sends the head and 5 of the 23 body bytes, which puts this request in progress while the other
  // connection has sent nothing.
  ASSERT_TRUE(busy.send(head + body.substr(0, 5)));
  // The head must have been read before shutdown, or this connection could pass for an idle one
  // and be closed.
  std::this_thread::sleep_for(100ms);

  s.service->shutdown();
  EXPECT_TRUE(idle.closed_within(1s));
  // No new connection is taken.
  bool refused = false;
  // The listener may close a little after shutdown() returns, so connecting is retried up to 20
  // times, 50 ms apart. Each probe is a temporary that goes away at the end of its statement.
  for (int i = 0; i < 20 && !refused; ++i) {
    refused = !test::RawConnection(port).connected();
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
  // A zero wait only polls: the service must not have ended while a request is half received.
  EXPECT_EQ(s.service->done().wait_for(0s), std::future_status::timeout);

  // The request in progress completes, then the service has ended.
  ASSERT_TRUE(busy.send(body.substr(5)));
  std::string reply = busy.read_all(1s);
  EXPECT_EQ(reply.find("HTTP/1.1 200"), 0u);
  // The request did not ask for this; the header tells the client that the connection will not be
  // kept for another one.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_EQ(s.service->done().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(s.app->wait_for(1).size(), 1u);
}

TEST(NotificationService, SlotStartsOnceAndStops) {
  NotificationServerSlot slot;
  auto app = std::make_shared<test::RecordingApp>();
  NotificationServiceOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  ASSERT_TRUE(start_notification_service_in(slot, app, Runtime::get().io(), o).has_value());
  // A second start binds nothing: this address is not on any interface and would fail.
  NotificationServiceOptions unbindable = o;
  unbindable.bind_address = "192.0.2.77";
  EXPECT_TRUE(
      start_notification_service_in(slot, app, Runtime::get().io(), unbindable).has_value());

  // What the exit routine does.
  std::function<void()> shutdown;
  std::optional<std::shared_future<void>> task;
  {
    std::lock_guard lock(slot.mutex);
    // Both members are taken out under the lock, leaving the slot empty, but the function is
    // called only after the lock is released, so whatever it runs can lock slot.mutex itself.
    shutdown = std::exchange(slot.shutdown, nullptr);
    task = std::exchange(slot.task, std::nullopt);
    EXPECT_FALSE(slot.starting);
  }
  // Calling an empty std::function throws and dereferencing an empty optional is undefined, so
  // both are checked first.
  ASSERT_TRUE(shutdown && task);
  shutdown();
  EXPECT_EQ(task->wait_for(5s), std::future_status::ready);
}

TEST(NotificationService, PortTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the system assigns one at bind; getsockname reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux a listening socket keeps its port from a second bind even if that one sets
  // SO_REUSEADDR.
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);

  NotificationServerSlot slot;
  NotificationServiceOptions o;
  o.bind_address = "127.0.0.1";
  o.port = port;
  // The app can be null because the start fails at the bind and no request is ever handled.
  auto r = start_notification_service_in(slot, nullptr, Runtime::get().io(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "本地通知服务：无法绑定 " + std::to_string(port) + " 端口");
  EXPECT_GE(r.error().messages().size(), 2u);  // over the system's reason
  // A failed start must leave the slot as it was before, with starting cleared and neither a task
  // nor a shutdown function stored.
  std::lock_guard lock(slot.mutex);
  EXPECT_FALSE(slot.starting);
  EXPECT_FALSE(slot.task.has_value());
  EXPECT_FALSE(static_cast<bool>(slot.shutdown));
  ::close(fd);
}

}  // namespace
}  // namespace zul
