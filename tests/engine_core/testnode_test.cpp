// The engine against the test node on loopback: handshake, secret handshake, registration,
// heartbeats, device lists, Disconnect, node restart, a stalled node and a forged handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <boost/asio/ip/udp.hpp>

#include "child.h"
#include "engine/core/config.h"
#include "engine/engine.h"
#include "engine/tun_tap_device/fake_device.h"

namespace wexo {
namespace {

using namespace std::chrono_literals;

// Root under which the tests find the testnode and wexo-driver programs. Without the variable it
// is the current directory.
std::string build_dir() {
  const char* d = std::getenv("ZUL_BUILD_DIR");
  return d ? d : ".";
}

// What `detail` holds depends on `kind`: an adapter name, a connection count, a finger, an address
// or an error code. `peers` is filled in for the "peers" kind alone.
struct Event {
  std::string kind;
  std::string detail;
  std::size_t peers = 0;
};

// Turns each callback into an Event in arrival order, so tests can wait for events and compare
// their sequence. Callbacks and test code may run on different threads, hence the lock around the
// list.
class Recorder : public EngineCallback {
 public:
  void success() override { push({"success", ""}); }
  void create_tun(TunDeviceInfo i) override { push({"create_tun", i.name}); }
  void connect(ConnectInfo i) override { push({"connect", std::to_string(i.count)}); }
  // Returning true accepts the node's key. A missing finger is recorded as an empty string, which
  // is how the plain channel test recognises it.
  bool handshake(HandshakeInfo i) override {
    push({"handshake", i.finger.value_or("")});
    return true;
  }
  bool register_(RegisterInfo i) override {
    push({"register", i.virtual_ip.to_string()});
    return true;
  }
  void error(ErrorInfo e) override { push({"error", to_string(e.code)}); }
  void stop() override { push({"stop", ""}); }
  void peer_client_list(std::vector<PeerClientInfo> p) override { push({"peers", "", p.size()}); }

  std::size_t count(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& e : events_) n += e.kind == kind;
    return n;
  }
  // Waits until `pred` holds over the events.
  bool wait(std::function<bool(const std::vector<Event>&)> pred, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // `pred` runs with mu_ held, so it must not call count() or events(): they lock the same
    // non-recursive mutex.
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  // Counts from the start of the recording, not from this call. To wait for a second success, ask
  // for 2.
  bool wait_count(const std::string& kind, std::size_t n, std::chrono::seconds limit) {
    return wait(
        [&](const std::vector<Event>& ev) {
          std::size_t c = 0;
          for (auto& e : ev) c += e.kind == kind;
          return c >= n;
        },
        limit);
  }
  // Returns a copy, so the caller can walk it while callbacks keep adding events.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void push(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Runs a test node as a child process for the length of a test and reads its port and key finger
// from the line it prints when it is listening.
struct Node {
  explicit Node(std::vector<std::string> extra) {
    // Port 0 lets the system pick a free port, so tests don't collide with other programs.
    std::vector<std::string> argv{build_dir() + "/tests/fixtures/testnode/testnode",
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--api-listen",
                                  "127.0.0.1:0",
                                  "--network",
                                  "198.51.100.0/24",
                                  "--token",
                                  "tok",
                                  "--key-bits",
                                  "1024"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<test::Child>(argv);
    auto line = child->wait_line("testnode: listening", 20s);
    // `port` stays 0 when the node didn't come up in time, and tests check for that value.
    if (!line) return;
    // The search for the colon starts at the address, because the line has an earlier one in
    // "testnode:". stoi then stops at the first character after the digits.
    auto colon = line->find(':', line->find("127.0.0.1"));
    port = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
    auto f = line->find("finger=");
    // Skips the 7 characters of "finger=" and takes the rest of the line, so the finger has to be
    // the last thing printed on it.
    finger = line->substr(f + 7);
  }
  std::unique_ptr<test::Child> child;
  std::uint16_t port = 0;
  std::string finger;
};

// One engine joined to the node, with a Recorder as its owner and a fake adapter factory in place
// of a real one. Declare it after its Node, so that it is destroyed first and stops while the node
// is still there.
struct Member {
  Member(std::uint16_t port, const std::string& name, bool secret,
         const std::function<void(ConfigParams&)>& adjust = nullptr) {
    ConfigParams p;
    p.token = "tok";
    p.device_id = name + "-id";
    p.name = name;
    p.client_version = "test";
    p.server_address = "tcp://127.0.0.1:" + std::to_string(port);
    p.server_encrypt = secret;
    // Relay is the default here, and a test that needs another mode changes it through `adjust`.
    p.use_channel_type = UseChannelType::Relay;
    p.cipher_model = CipherModel::AesGcm;
    p.password = "pw";
    // Runs after the defaults are set, so it can override each of them.
    if (adjust) adjust(p);
    auto config = engine_config_new(std::move(p));
    EXPECT_TRUE(config.has_value());
    auto e = engine_new(std::move(*config), recorder, std::make_shared<TunDeviceSlot>(), tun);
    // The message is evaluated only when the check fails, so error() is not touched on success.
    EXPECT_TRUE(e.has_value()) << e.error().full();
    // On failure `engine` stays null, and the destructor then has nothing to stop.
    if (e) engine = *e;
  }
  // Fails the test if the engine has not ended within 5 s of its stop, so each test that uses a
  // Member also checks the shutdown.
  ~Member() {
    if (!engine) return;
    engine->stop();
    EXPECT_TRUE(engine->wait_stop(5s));
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeTunFactory> tun = std::make_shared<FakeTunFactory>();
  std::shared_ptr<WexoEngine> engine;
};

// A registration on a plain channel must report its steps in one fixed order, with the adapter and
// the peer list both in place before success.
TEST(TestNode, PlainRegistrationAndHeartbeats) {
  Node node({});
  ASSERT_NE(node.port, 0);
  Member a(node.port, "alpha", false);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  auto ev = a.recorder->events();
  std::vector<std::string> kinds;
  // Errors are left out of the sequence, so the comparison covers just the order of the other
  // events.
  for (auto& e : ev)
    if (e.kind != "error") kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"connect", "handshake", "register", "create_tun",
                                             "peers", "success"}));
  EXPECT_EQ(ev[0].detail, "1");
  EXPECT_EQ(ev[1].detail, "");  // no finger on a plain channel
  EXPECT_TRUE(a.engine->is_connected());
  const auto dev = a.engine->current_device();
  EXPECT_EQ(dev.virtual_gateway.to_string(), "198.51.100.1");
  ASSERT_EQ(a.tun->created().size(), 1u);
  EXPECT_EQ(a.tun->created()[0]->config().virtual_ip, dev.virtual_ip);
  // The first heartbeat goes out 3 s after start; its pong measures the server's route.
  bool measured = false;
  // Polls for up to 8 s, 80 times 100 ms, which covers the 3 s before the first heartbeat and its
  // answer.
  for (int i = 0; i < 80 && !measured; ++i) {
    std::this_thread::sleep_for(100ms);
    auto r = a.engine->route(dev.virtual_gateway);
    measured = r && r->rt != kRtUnmeasured;
  }
  EXPECT_TRUE(measured);
}

// A registration answer with an address no host can use configures nothing: no adapter, no
// success, and the owner hears InvalidIp.
TEST(TestNode, UnusableRegistrationAddressIsRefused) {
  // In turn: a loopback address, a mask whose one bits are not contiguous, the network address of
  // a /24 and its broadcast address.
  for (const char* forged : {"127.0.0.5,255.255.255.0", "198.51.100.9,255.0.255.0",
                             "198.51.100.0,255.255.255.0", "198.51.100.255,255.255.255.0"}) {
    SCOPED_TRACE(forged);
    Node node({"--forge-registration", forged});
    ASSERT_NE(node.port, 0);
    Member a(node.port, "alpha", false);
    ASSERT_TRUE(a.recorder->wait(
        [](const std::vector<Event>& ev) {
          return std::any_of(ev.begin(), ev.end(), [](const Event& e) {
            return e.kind == "error" && e.detail == to_string(ErrorType::InvalidIp);
          });
        },
        10s));
    // The absence of an event can't be waited for, so a late create_tun or success gets 300 ms to
    // appear before the counts are taken.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.recorder->count("create_tun"), 0u);
    EXPECT_EQ(a.recorder->count("success"), 0u);
    EXPECT_TRUE(a.tun->created().empty());
    EXPECT_FALSE(a.engine->is_connected());
  }
}

// The finger shown to the owner during the handshake must equal the one the node printed for its
// own key at startup.
TEST(TestNode, SecretHandshakePinsTheNodeKey) {
  Node node({});
  Member a(node.port, "alpha", true);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  auto ev = a.recorder->events();
  auto hs = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.kind == "handshake"; });
  ASSERT_NE(hs, ev.end());
  EXPECT_EQ(hs->detail, node.finger);
}

// One member uses the secret channel and the other the plain one, and they still have to see each
// other. A lone member has a list of 1, so the arrival of beta makes it 2.
TEST(TestNode, DeviceListGrowsWhenAMemberJoins) {
  Node node({});
  Member a(node.port, "alpha", true);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  Member b(node.port, "beta", false);
  ASSERT_TRUE(b.recorder->wait_count("success", 1, 10s));
  EXPECT_TRUE(a.recorder->wait(
      [](const std::vector<Event>& ev) {
        for (auto& e : ev)
          if (e.kind == "peers" && e.peers == 2) return true;
        return false;
      },
      10s));
  EXPECT_EQ(a.engine->device_list().size(), 2u);
}

// The second success shows that the engine comes back by itself, with no call from its owner
// between the two.
TEST(TestNode, DisconnectIsReportedAndTheEngineRegistersAgain) {
  Node node({"--disconnect-after", "1"});
  Member a(node.port, "alpha", true);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  ASSERT_TRUE(a.recorder->wait_count("error", 1, 10s));
  EXPECT_TRUE(a.recorder->wait_count("success", 2, 15s));
}

// Success must come a second time without help from the owner, now that the node itself has gone
// away and come back.
TEST(TestNode, ReconnectsAfterTheNodeRestarts) {
  Node node({"--restart-after", "2"});
  Member a(node.port, "alpha", true);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  // The lost server route is noticed within 10 s of silence, the next connection run follows
  // within 5 s.
  ASSERT_TRUE(a.recorder->wait_count("success", 2, 30s));
  EXPECT_TRUE(a.engine->is_connected());
}

// The loss has to be noticed from missing replies: within 20 s the owner hears Disconnect, and
// is_connected() then turns false.
TEST(TestNode, StalledNodeIsDetectedAsDisconnect) {
  Node node({"--stall-replies", "never", "--stall-after", "2"});
  Member a(node.port, "alpha", false);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  ASSERT_TRUE(a.recorder->wait(
      [](const std::vector<Event>& ev) {
        for (auto& e : ev)
          if (e.kind == "error" && e.detail == "Disconnect") return true;
        return false;
      },
      20s));
  EXPECT_FALSE(a.engine->is_connected());
}

TEST(TestNode, ForgedKeyOnALaterConnectionIsRefusedAndThePinnedKeyStays) {
  Node node(
      {"--forge-handshake", "other-key", "--forge-from-connection", "2", "--drop-after", "2"});
  Member a(node.port, "alpha", true);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  // The dropped connection is noticed and a new one is answered with another key: the engine
  // neither asks its owner nor sends its session key under that key. The node, which still holds
  // the real key, asks for the session key again and gets it under the pinned key.
  ASSERT_TRUE(a.recorder->wait_count("connect", 2, 25s));
  EXPECT_TRUE(a.recorder->wait_count("success", 2, 10s));
  // The owner was asked once, for the key of the first connection, although two connections
  // succeeded.
  EXPECT_EQ(a.recorder->count("handshake"), 1u);
}

// A key that doesn't match its finger must be stopped inside the engine, before the owner is asked
// and before registration.
TEST(TestNode, KeyNotMatchingItsFingerIsRefused) {
  Node node({"--forge-handshake", "bad-finger", "--forge-from-connection", "1"});
  Member a(node.port, "alpha", true);
  ASSERT_TRUE(a.recorder->wait_count("connect", 1, 5s));
  // The connect event marks the start of the exchange. The 2 s after it give a handshake or
  // register callback time to show up if one were going to be made.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a.recorder->count("handshake"), 0u);
  EXPECT_EQ(a.recorder->count("register"), 0u);
  EXPECT_FALSE(a.engine->is_connected());
}

// After stop() the routes are gone, but the device list and the connected flag keep their last
// values.
TEST(TestNode, StoppedEngineAnswersFromItsLastState) {
  Node node({});
  Member a(node.port, "alpha", false);
  ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
  // Read before the stop, and the route lookup is shown to work first, so the empty answer
  // afterwards can be put down to stop().
  const auto gateway = a.engine->current_device().virtual_gateway;
  ASSERT_TRUE(a.engine->route(gateway));
  a.engine->stop();
  EXPECT_FALSE(a.engine->route(gateway));
  EXPECT_TRUE(a.engine->wait_stop(5s));
  EXPECT_TRUE(a.engine->is_stopped());
  // A finished stop answers at once, even with no time to wait.
  EXPECT_TRUE(a.engine->wait_stop(0s));
  EXPECT_EQ(a.engine->device_list().size(), 1u);
  // Stays true after the owner's own stop, unlike after a lost node, where
  // StalledNodeIsDetectedAsDisconnect expects false.
  EXPECT_TRUE(a.engine->is_connected());
  // The stop callback follows the release of the last Worker on that thread.
  EXPECT_TRUE(a.recorder->wait_count("stop", 1, 2s));
  // A second stop() must not bring a second stop callback.
  a.engine->stop();
  EXPECT_EQ(a.recorder->count("stop"), 1u);
}

// Threads of this process by name.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  // Linux lists each thread of the process here, with its name in `comm`. The kernel keeps 15
  // characters of a name, so a longer argument would never match.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    // If a thread ends during the walk its file can't be read. `got` then stays empty, and the
    // thread is not counted.
    std::getline(comm, got);
    n += got == name;
  }
  return n;
}

TEST(TestNode, NatThreadsRunOnlyOffRelayAndEndWithTheStop) {
  Node node({});
  ASSERT_NE(node.port, 0);
  // STUN servers that never answer keep the NAT test busy for seconds.
  boost::asio::io_context io;
  // Declared outside the loop so that the ports stay bound while both engines run. Nothing reads
  // from these sockets, and a request sent to them gets no reply.
  std::vector<boost::asio::ip::udp::socket> silent;
  std::vector<std::string> stun;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(io,
                        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    stun.push_back("127.0.0.1:" + std::to_string(silent.back().local_endpoint().port()));
  }
  // Relay must start neither kind of thread, while All must start one natTest and four punch
  // threads.
  for (auto mode : {UseChannelType::Relay, UseChannelType::All}) {
    SCOPED_TRACE(to_string(mode));
    Member a(node.port, "alpha", false, [&](ConfigParams& p) {
      p.use_channel_type = mode;
      p.stun_server = stun;
    });
    ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s));
    // The punch workers start with the upkeep, 3 s after the engine.
    std::this_thread::sleep_for(3500ms);
    const bool relay = mode == UseChannelType::Relay;
    EXPECT_EQ(threads_named("natTest"), relay ? 0u : 1u);
    EXPECT_EQ(threads_named("punch"), relay ? 0u : 4u);
    const auto before = std::chrono::steady_clock::now();
    a.engine->stop();
    // The NAT test may still be waiting for its servers, and stop() must cut that wait short
    // instead of sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    // Checked before wait_stop, so these threads must already have ended when stop() returns.
    EXPECT_EQ(threads_named("natTest"), 0u);
    EXPECT_EQ(threads_named("punch"), 0u);
    EXPECT_TRUE(a.engine->wait_stop(5s));
  }
}

// The driver prints one JSON object per callback. The connect text is left open because further
// fields follow, while success and stop are whole objects.
TEST(TestNode, DriverPrintsCallbacksAndEndsOnSigterm) {
  Node node({});
  test::Child driver({build_dir() + "/bin/wexo-driver", "--server",
                      "tcp://127.0.0.1:" + std::to_string(node.port), "--token", "tok", "--name",
                      "drv", "--secret", "--log-level", "error"});
  EXPECT_TRUE(driver.wait_line("{\"callback\":\"connect\"", 10s));
  EXPECT_TRUE(driver.wait_line("{\"callback\":\"success\"}", 10s));
  driver.signal(SIGTERM);
  EXPECT_TRUE(driver.wait_line("{\"callback\":\"stop\"}", 10s));
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

// The restart case again, seen through the driver's output: the loss is printed as a Disconnect
// error, and success follows in the same process. It ends on SIGINT, where the test above uses
// SIGTERM.
TEST(TestNode, DriverKeepsTheSessionThroughANodeRestart) {
  Node node({"--restart-after", "2"});
  test::Child driver({build_dir() + "/bin/wexo-driver", "--server",
                      "tcp://127.0.0.1:" + std::to_string(node.port), "--token", "tok", "--name",
                      "drv", "--secret", "--log-level", "error"});
  ASSERT_TRUE(driver.wait_line("{\"callback\":\"success\"}", 10s));
  EXPECT_TRUE(driver.wait_line("{\"callback\":\"error\",\"code\":\"Disconnect\"", 20s));
  EXPECT_TRUE(driver.wait_line("{\"callback\":\"success\"}", 15s));
  driver.signal(SIGINT);
  EXPECT_TRUE(driver.wait_line("{\"callback\":\"stop\"}", 10s));
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

// An ICMP echo request from `src` to `dst` (checksums are the answering engine's business).
std::vector<std::uint8_t> echo_request(Ipv4 src, Ipv4 dst) {
  // An IPv4 header without options: 0x45 is version 4 with five 32-bit words, and the total length
  // is 28, 20 for the header and 8 for ICMP. The 64 is the time to live and the 1 after it the
  // protocol number of ICMP. Both addresses follow at offsets 12 and 16.
  std::vector<std::uint8_t> p{0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0};
  for (auto b : src.to_bytes()) p.push_back(b);
  for (auto b : dst.to_bytes()) p.push_back(b);
  // Type 8 is an echo request, here with identifier 0x1234 and sequence number 1.
  p.insert(p.end(), {8, 0, 0, 0, 0x12, 0x34, 0, 1});
  return p;
}

// Two members with the same cipher settings ping through one node. Four ciphers with and without
// finger, less the refused pair, make seven rounds.
TEST(TestNode, EchoThroughTheNodeWithEveryCipherWithAndWithoutFinger) {
  Node node({});
  ASSERT_NE(node.port, 0);
  const CipherModel models[] = {CipherModel::AesGcm, CipherModel::Chacha20Poly1305,
                                CipherModel::Chacha20, CipherModel::Xor};
  int n = 0;
  for (auto model : models) {
    for (bool finger : {false, true}) {
      const std::string what =
          std::string(cipher_model_display(model)) + (finger ? " with finger" : " without finger");
      auto adjust = [&](ConfigParams& p) {
        p.cipher_model = model;
        p.finger = finger;
      };
      if (model == CipherModel::Xor && finger) continue;  // refused by the engine
      ++n;
      // The round number goes into the name and so into the device id. The node lives through all
      // rounds and would otherwise meet the same ids again.
      Member a(node.port, "a" + std::to_string(n), false, adjust);
      Member b(node.port, "b" + std::to_string(n), false, adjust);
      ASSERT_TRUE(a.recorder->wait_count("success", 1, 10s)) << what;
      ASSERT_TRUE(b.recorder->wait_count("success", 1, 10s)) << what;
      const Ipv4 ip_a = a.engine->current_device().virtual_ip;
      const Ipv4 ip_b = b.engine->current_device().virtual_ip;
      ASSERT_EQ(a.tun->created().size(), 1u) << what;
      auto dev_a = a.tun->created()[0];
      bool answered = false;
      // Until b's device list shows a, its answer may find no way back: ask again.
      for (int i = 0; i < 50 && !answered; ++i) {
        dev_a->inject(echo_request(ip_a, ip_b));
        std::this_thread::sleep_for(100ms);
        // Looks through everything written to the adapter so far. Byte 9 is the protocol, 1 for
        // ICMP, and byte 20, the first after the header, is 0 for an echo reply. The size test
        // keeps both reads in range.
        for (const auto& w : dev_a->written())
          answered = answered || (w.size() >= 28 && w[9] == 1 && w[20] == 0);
      }
      EXPECT_TRUE(answered) << what << ": no echo reply reached a's adapter";
    }
  }
}

// Sends echo requests from `from` to `to` until an echo reply reaches `from`'s adapter.
bool echo_answered(Member& from, Member& to) {
  const Ipv4 src = from.engine->current_device().virtual_ip;
  const Ipv4 dst = to.engine->current_device().virtual_ip;
  // Without an adapter there is nothing to send from, so this counts as no answer.
  if (from.tun->created().empty()) return false;
  auto dev = from.tun->created()[0];
  // Until the other side's device list shows the sender, its answer may find no way back.
  for (int i = 0; i < 50; ++i) {
    dev->inject(echo_request(src, dst));
    std::this_thread::sleep_for(100ms);
    for (const auto& w : dev->written()) {
      const auto from_dst = dst.to_bytes();
      // Bytes 12 to 15 hold the source address. It must be `to`'s, so a reply from another member
      // doesn't count.
      if (w.size() >= 28 && w[9] == 1 && w[20] == 0 &&
          std::equal(from_dst.begin(), from_dst.end(), w.begin() + 12))
        return true;
    }
  }
  return false;
}

// Other members' engines draw a random nonce word per packet; this one counts. A pair of one
// of each exchanges pings through the node both ways: each side opens what the other sealed.
TEST(TestNode, CounterAndRandomWordMembersExchangePingsBothWays) {
  Node node({});
  ASSERT_NE(node.port, 0);
  int n = 0;
  for (auto model : {CipherModel::Chacha20Poly1305, CipherModel::Chacha20}) {
    const std::string what = cipher_model_display(model);
    auto adjust = [&](ConfigParams& p) { p.cipher_model = model; };
    ++n;
    // This setting is not part of ConfigParams but applies to the process that both engines share.
    // It is therefore set just before each Member is built, and the first engine has to keep its
    // random word after the switch to Counter.
    set_chacha_nonce_word(ChaChaNonceWord::Random);
    Member random(node.port, "random" + std::to_string(n), true, adjust);
    set_chacha_nonce_word(ChaChaNonceWord::Counter);
    Member counter(node.port, "counter" + std::to_string(n), true, adjust);
    ASSERT_TRUE(random.recorder->wait_count("success", 1, 10s)) << what;
    ASSERT_TRUE(counter.recorder->wait_count("success", 1, 10s)) << what;
    // Each direction needs both nonce kinds to be opened: the request is sealed by one member and
    // the reply by the other.
    EXPECT_TRUE(echo_answered(random, counter)) << what << ": random word to counter and back";
    EXPECT_TRUE(echo_answered(counter, random)) << what << ": counter to random word and back";
  }
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

// Runs the driver with --print-config for one option at a time and looks for the matching text in
// the printed configuration. No node is needed.
TEST(Driver, EveryConfigurationFieldIsReachable) {
  struct Case {
    std::vector<std::string> args;
    // nullptr: refused with a usage error, no configuration printed
    const char* in_config;
  };
  const Case cases[] = {
      {{"--finger"}, "finger: true"},
      {{"--mtu", "1300"}, "mtu: Some(1300)"},
      {{"--in-ip", "203.0.113.0/24,198.51.100.9"},
       "in_ips: [(3405803776, 4294967040, 198.51.100.9)]"},
      {{"--out-ip", "203.0.113.77/25"}, "out_ips: [(3405803776, 4294967168)]"},
      {{"--ports", "0,40123"}, "ports: Some([0, 40123])"},
      {{"--first-latency"}, "first_latency: true"},
      {{"--loss-rate", "0.25"}, "packet_loss_rate: Some(0.25)"},
      {{"--delay", "7"}, "packet_delay: 7"},
      {{"--traffic"}, "enable_traffic: true"},
      {{"--allow-wireguard"}, "allow_wire_guard: true"},
      {{"--tap"}, "tap: true"},
      {{"--cipher", "chacha20", "--finger"}, "cipher_model: Chacha20, finger: true"},
      // The client's cipher is the driver's default.
      {{"--nonce-word", "random"}, "cipher_model: Chacha20Poly1305, finger: false"},
      {{"--nonce-word", "counter"}, "cipher_model: Chacha20Poly1305, finger: false"},
      {{"--nonce-word", "sometimes"}, nullptr},
      {{"--mtu", "x"}, nullptr},
      {{"--in-ip", "203.0.113.0/24"}, nullptr},
      {{"--out-ip", "203.0.113.0/33"}, nullptr},
      {{"--ports", "1,70000"}, nullptr},
      {{"--loss-rate", "2"}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{build_dir() + "/bin/wexo-driver",
                                  "--server",
                                  "127.0.0.1:9",
                                  "--token",
                                  "tok",
                                  "--name",
                                  "drv",
                                  "--print-config",
                                  "--log-level",
                                  "off"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::Child driver(argv);
    auto line = driver.wait_line("{\"config\":", 5s);
    // Names the case in failure messages by its option, plus the value when it has one.
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // A refused option must print no configuration. This branch comes before the assertion below,
    // which would fail on the missing line.
    if (!c.in_config) {
      EXPECT_FALSE(line) << what;
      continue;
    }
    ASSERT_TRUE(line) << what;
    EXPECT_NE(line->find(c.in_config), std::string::npos) << what << ": " << *line;
  }
}

}  // namespace
}  // namespace wexo
