// The sender against the real service on loopback and against stand-in peers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "src/core/runtime.h"
#include "src/peers/http_server.h"
#include "src/peers/peer_messages.h"
#include "tests/peers/support.h"

namespace zul {
namespace {

using namespace std::chrono_literals;

// The real service on loopback, with a recording application handle behind it. Members get their
// default initialisers before the constructor body runs, so app already exists when start is
// called, although it is declared further down.
struct Receiver {
  explicit Receiver(std::vector<Ipv4Range> allowed = default_allowed_sources()) {
    NotificationServiceOptions o;
    o.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port; to() asks the service which one it got.
    o.port = 0;
    o.allowed_sources = std::move(allowed);
    auto started = NotificationService::start(Runtime::get().io(), app, o);
    EXPECT_TRUE(started.has_value());
    // After a failed start service stays null and to() yields port 0, so the case fails on its
    // expectations instead of dereferencing null.
    if (started) service = *started;
  }
  PeerMessageOptions to() const { return {.port = service ? service->port() : std::uint16_t(0)}; }

  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  std::shared_ptr<NotificationService> service;
};

Json tap_body(const std::string& name) {
  return Json{{"device_name", name}};
}
Json message_body(const std::string& name, const std::string& message) {
  return Json{{"device_name", name}, {"message", message}};
}

TEST(PeerDelivery, ReplyTable) {
  Receiver open;
  Receiver refusing({{boost::asio::ip::make_address_v4("192.0.2.0"), 24}});
  struct {
    const char* what;
    // Only a reference, so both receivers must outlive the table.
    const Receiver& to;
    const char* path;
    Json body;
    CommandResult expected;
  } cases[] = {
      {"nudge", open, "/tap", tap_body("Alpha"), CommandResult::ok()},
      {"nudge with a blank name still answers 200", open, "/tap", tap_body("  "),
       CommandResult::ok()},
      {"message", open, "/private_message", message_body("Alpha", "hi"), CommandResult::ok()},
      {"blank message", open, "/private_message", message_body("Alpha", " "),
       CommandResult::failure("私信发送失败：对方设备返回 HTTP 400")},
      {"refused sender", refusing, "/private_message", message_body("Alpha", "hi"),
       CommandResult::failure("私信发送失败：对方设备返回 HTTP 403")},
      {"unknown path", open, "/other", tap_body("Alpha"),
       CommandResult::failure("点对点消息发送失败：对方设备返回 HTTP 404")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send_peer_message("127.0.0.1", c.path, c.body, c.to.to()), c.expected) << c.what;
  }
  // Three cases get a 200 from open, yet two notifications are expected: a 200 alone does not mean
  // that something was shown. The wait ends at the second arrival, or after two seconds with
  // fewer.
  EXPECT_EQ(open.app->wait_for(2).size(), 2u);
  // Sent after the count above, so this extra nudge cannot disturb it.
  EXPECT_EQ(send_peer_message("127.0.0.1", "/tap", tap_body("Alpha"), open.to()).to_json().dump(),
            R"({"success":true})");
}

TEST(PeerDelivery, NothingListening) {
  std::uint16_t port;
  {
    // Leaving the scope closes the socket, so the port was valid a moment ago but now refuses
    // connections.
    test::RawListener gone;
    port = gone.port();
  }
  auto start = std::chrono::steady_clock::now();
  auto r = send_peer_message("127.0.0.1", "/tap", tap_body("Alpha"), {.port = port});
  EXPECT_EQ(r, CommandResult::failure("拍一拍发送失败：无法连接对方设备 127.0.0.1，"
                                      "请确认对方在线并已开启接收拍一拍与私信"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no waiting for the time-out
}

TEST(PeerDelivery, SilentPeerTimesOut) {
  test::RawListener silent;  // the kernel completes the connection; nobody ever answers
  auto start = std::chrono::steady_clock::now();
  auto r = send_peer_message("127.0.0.1", "/private_message", message_body("A", "hi"),
                             {.port = silent.port(), .timeout = 300ms});
  EXPECT_EQ(r, CommandResult::failure("私信发送失败：请求对方设备超时，请确认对方仍在线"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PeerDelivery, WireFormAndUnreadBody) {
  test::RawListener peer;
  std::string request;
  std::thread server([&] {
    int fd = peer.accept_within(2s);
    if (fd < 0) return;
    // Written on the server thread and read by the test only after join(), which makes the access
    // ordered.
    request = test::RawListener::read_request(fd, 2s);
    // A status line, then a body that never ends: the sender must not wait for it.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nx";
    (void)::write(fd, reply.data(), reply.size());
    // Holds the connection open past the sender's 1 s time-out, so a closed connection cannot be
    // what ends the sender's wait.
    std::this_thread::sleep_for(1500ms);
    ::close(fd);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = send_peer_message("127.0.0.1", "/private_message", message_body(" Alpha ", " hi "),
                             {.port = peer.port(), .timeout = 1s});
  // Taken before join(), which also waits for the server's 1.5 s sleep.
  auto took = std::chrono::steady_clock::now() - start;
  server.join();
  EXPECT_EQ(r, CommandResult::ok());
  // One of 1000 promised body bytes arrives. A sender waiting for the other 999 would run into its
  // 1 s time-out, so less than 900 ms shows that the status was enough.
  EXPECT_LT(took, 900ms);
  EXPECT_EQ(request.rfind("POST /private_message HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  // The blanks around both values arrive unchanged: the sender does not trim them.
  EXPECT_NE(request.find("\r\n\r\n{\"device_name\":\" Alpha \",\"message\":\" hi \"}"),
            std::string::npos)
      << request;
}

TEST(PeerDelivery, OnlyIpv4LiteralsAreSentTo) {
  test::RawListener peer;
  const std::string port = std::to_string(peer.port());
  // Each of these would reach the listener if it were pasted into the URL.
  const std::string addresses[] = {"127.0.0.1:" + port + "/x?", "127.0.0.1:" + port + "#",
                                   "localhost:" + port + "/", "::1"};
  for (const auto& a : addresses) {
    auto r = send_peer_message(a, "/tap", tap_body("Alpha"), {.port = peer.port()});
    // A refused address gives the same text as an unreachable peer, with the address echoed as it
    // was passed in.
    EXPECT_EQ(r, CommandResult::failure("拍一拍发送失败：无法连接对方设备 " + a +
                                        "，请确认对方在线并已开启接收拍一拍与私信"));
  }
  // The kernel completes connections into the backlog without an accept, so any earlier attempt
  // would still be waiting here.
  EXPECT_LT(peer.accept_within(200ms), 0);  // nothing was sent
}

}  // namespace
}  // namespace zul
