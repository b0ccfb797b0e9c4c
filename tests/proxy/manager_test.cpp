#include "src/proxy/proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/core/runtime_state.h"
#include "src/proxy/config.h"
#include "src/proxy/outlet_test.h"
#include "src/proxy/pac.h"
#include "src/proxy/system_proxy.h"
#include "tests/core/fake_app.h"
#include "tests/core/temp_dir.h"
#include "tests/proxy/scripted_peer.h"

namespace zul {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::PeerStep;
using testing::ScriptedPeer;
namespace ba = boost::asio;

// The outlet id used throughout joins server, device and service with "|", so service "a" here is
// "node1|B|a". Both addresses are loopback, where the scripted peers listen.
PublishedServiceCatalogItem outlet_item(const std::string& service, const std::string& protocol,
                                        std::uint16_t port) {
  PublishedServiceCatalogItem i;
  i.server_id = "node1";
  i.server_name = "Node";
  i.publisher_device_name = "B";
  i.publisher_zul_ip = "127.0.0.1";
  i.service_id = service;
  i.service_name = service;
  i.proxy = ProxyMetadata{protocol, "127.0.0.1", port, true, false};
  return i;
}

// auto_detect is 1 because a running proxy sets it to 0; a restore that forgot it would fail the
// comparison.
ProxySettingsSnapshot user_values() {
  ProxySettingsSnapshot s;
  s.auto_config_url = "http://wpad.example/proxy.pac";
  s.auto_detect = 1;
  s.proxy_server = "proxy.example:3128";
  return s;
}

struct Fixture {
  Fixture() {
    settings = *SettingsStore::load(dir.path / "settings.json");
    store = platform::file_system_proxy(dir.path, nullptr);
    EXPECT_TRUE(store->write_internet_settings(user_values()));
    manager = std::make_shared<ProxyManager>(settings, store);
    manager->set_app_handle(app);
  }
  // Runs before the members are destroyed, so the manager can still write the user's values back.
  // Tests that have already stopped the proxy are fine, as stopping twice is allowed.
  ~Fixture() { manager->disable_proxy(); }
  // Saves the selection but leaves the enabled switch at its default; a successful start is what
  // turns it on. The ASSERT leaves only this function, not the calling test.
  void configure(const std::string& outlet_id) {
    ProxyConfig c;
    c.outlet_id = outlet_id;
    c.preset_ids = {std::string(kSteamPresetId)};
    ASSERT_TRUE(save_proxy_config(settings, c).success);
  }
  std::vector<Json> events() {
    // The manager's own threads may be adding events meanwhile, so the payloads are copied out
    // under the lock.
    std::lock_guard lock(app->mutex);
    std::vector<Json> out;
    for (auto& [name, payload] : app->events) {
      if (name == kProxyStateEvent) out.push_back(payload);
    }
    return out;
  }
  // Must stay the first member: the settings initialiser uses its path, and reverse destruction
  // keeps it alive until the store and the manager are gone.
  testing::TempDir dir;
  SettingsStore settings = *SettingsStore::load(dir.path / "settings.json");
  std::shared_ptr<platform::SystemProxySettings> store;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::shared_ptr<ProxyManager> manager;
  AppRuntimeState runtime;
};

// Reads until the other side closes and has no time limit of its own, so it suits only servers
// that end the connection after the reply. A failed connect or write throws.
std::string http_get(std::uint16_t port, const std::string& request) {
  ba::io_context io;
  ba::ip::tcp::socket s(io);
  s.connect({ba::ip::make_address("127.0.0.1"), port});
  ba::write(s, ba::buffer(request));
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

std::uint16_t port_of(const std::string& url) {
  auto after = url.substr(std::string("http://127.0.0.1:").size());
  return static_cast<std::uint16_t>(std::stoi(after.substr(0, after.find('/'))));
}

TEST(ProxyManager, InitialStateAndEvents) {
  testing::TempDir dir;
  ProxyManager m(*SettingsStore::load(dir.path / "settings.json"),
                 platform::file_system_proxy(dir.path, nullptr));
  // Unset fields such as the outlet, the address and the last error are left out of the JSON, not
  // written as null.
  EXPECT_EQ(m.snapshot().to_json().dump(), R"({"status":"stopped","matchedConnections":0})");
  // Before the shell handle is set, changes are kept but not sent.
  m.check_selected_outlet(AppRuntimeState{});
  auto app = std::make_shared<testing::FakeApp>();
  m.set_app_handle(app);
  m.disable_proxy();
  m.disable_proxy();
  EXPECT_EQ(app->event_count(), 2u);  // sent every time, equal or not
}

// Takes away one precondition at a time, in the order a start checks them: connection,
// configuration, outlet. Each must fail without touching the system's proxy values.
TEST(ProxyManager, StartFailuresBeforeBinding) {
  Fixture f;
  auto r = f.manager->start_proxy(f.runtime);
  EXPECT_EQ(r, CommandResult::failure("代理：请先连接节点，再启动代理"));
  EXPECT_EQ(f.manager->snapshot().status, ProxyStatus::Error);
  EXPECT_EQ(f.manager->snapshot().last_error, "代理：请先连接节点，再启动代理");
  auto ev = f.events();
  // One failed start sends two events: the starting state first, then the error.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["status"], "starting");

  f.runtime.is_connected = true;
  r = f.manager->start_proxy(f.runtime);
  EXPECT_EQ(r, CommandResult::failure("代理配置：请选择代理出口"));

  f.configure("node1|B|gone");
  r = f.manager->start_proxy(f.runtime);
  EXPECT_EQ(r.error, "代理：当前没有在线代理出口，请确认 Olvesta 的代理服务已上报");
  auto s = f.manager->snapshot();
  // With no outlet online the state is waiting, not error, and it still names the configured
  // outlet.
  EXPECT_EQ(s.status, ProxyStatus::WaitingForOutlet);
  EXPECT_EQ(s.active_outlet_id, "node1|B|gone");
  EXPECT_EQ(*f.store->read_internet_settings(), user_values());
  EXPECT_FALSE(load_proxy_config(f.settings).enabled);
}

TEST(ProxyManager, StartServesPacAndProxyThenStopRestores) {
  Fixture f;
  ScriptedPeer outlet(
      {PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\n"), PeerStep::echo()});
  // The unsupported outlet comes first in the list, so the start succeeds only if the configured
  // id is matched ahead of the list order.
  f.runtime.is_connected = true;
  f.runtime.published_services = {outlet_item("other", "socks4", 1),
                                  outlet_item("http", "http", outlet.port())};
  f.configure("node1|B|http");
  auto r = f.manager->start_proxy(f.runtime);
  ASSERT_TRUE(r.success) << *r.error;
  auto s = f.manager->snapshot();
  EXPECT_EQ(s.status, ProxyStatus::Running);
  EXPECT_EQ(s.active_outlet_id, "node1|B|http");
  EXPECT_TRUE(load_proxy_config(f.settings).enabled);

  auto now = *f.store->read_internet_settings();
  ASSERT_TRUE(now.auto_config_url);
  EXPECT_TRUE(is_own_pac_url(*now.auto_config_url));
  EXPECT_EQ(now.auto_detect, 0u);
  // The backup must hold the values from before the PAC address was written. The first star
  // unwraps the read result, the second the optional that is empty when no backup exists.
  EXPECT_EQ(**f.store->read_proxy_backup(), platform::serialize_proxy_snapshot(user_values()));

  // The PAC script names the local proxy; a CONNECT through it reaches the outlet.
  auto pac =
      http_get(port_of(*now.auto_config_url), "GET /zul-proxy.pac?source=zul HTTP/1.1\r\n\r\n");
  auto at = pac.find("PROXY 127.0.0.1:");
  // The state names the same local proxy that the PAC script does.
  ASSERT_TRUE(s.local_address);
  EXPECT_NE(pac.find("PROXY " + *s.local_address + ";"), std::string::npos) << *s.local_address;
  EXPECT_EQ(s.to_json()["localAddress"], *s.local_address);
  ASSERT_NE(at, std::string::npos) << pac;
  auto proxy_port = static_cast<std::uint16_t>(std::stoi(pac.substr(at + 16)));
  {
    ba::io_context io;
    ba::ip::tcp::socket c(io);
    c.connect({ba::ip::make_address("127.0.0.1"), proxy_port});
    // The "hi" travels with the request head, before any tunnel exists; the proxy has to keep it
    // and pass it on once the outlet has agreed.
    ba::write(c, ba::buffer(std::string("CONNECT store.steampowered.com:443 HTTP/1.1\r\n\r\nhi")));
    // The proxy's own reply is 39 bytes, blank line included, and the echoed "hi" adds 2. The read
    // waits for exactly that many, since the tunnel stays open.
    std::string got(39 + 2, '\0');
    ba::read(c, ba::buffer(got));
    EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\n\r\nhi");
  }
  f.manager->set_status_period(50ms);

  EXPECT_TRUE(f.manager->disable_proxy().success);
  EXPECT_EQ(*f.store->read_internet_settings(), user_values());
  EXPECT_FALSE(*f.store->read_proxy_backup());
  EXPECT_FALSE(load_proxy_config(f.settings).enabled);
  // The whole state starts over: the connection just made is no longer counted, and outlet and
  // address are gone.
  EXPECT_EQ(f.manager->snapshot().to_json().dump(),
            R"({"status":"stopped","matchedConnections":0})");
}

TEST(ProxyManager, ChoosesFirstOnlineOutletAndRestartsCleanly) {
  Fixture f;
  ScriptedPeer outlet({PeerStep::stall()});
  f.runtime.is_connected = true;
  // Either outlet would do, so only the list order decides which replaces the offline one.
  f.runtime.published_services = {outlet_item("a", "http", outlet.port()),
                                  outlet_item("b", "socks5", outlet.port())};
  f.configure("node1|B|offline");
  ASSERT_TRUE(f.manager->start_proxy(f.runtime).success);
  EXPECT_EQ(f.manager->snapshot().active_outlet_id, "node1|B|a");
  // The replacement holds for this run only; the user's saved choice is not overwritten.
  EXPECT_EQ(load_proxy_config(f.settings).outlet_id, "node1|B|offline");
  // A second start stops the first (values back), then backs up the restored values.
  ASSERT_TRUE(f.manager->start_proxy(f.runtime).success);
  EXPECT_EQ(**f.store->read_proxy_backup(), platform::serialize_proxy_snapshot(user_values()));
  // An unsupported outlet: the running proxy is stopped first, the state names the outlet.
  f.runtime.published_services = {outlet_item("x", "socks4", 1)};
  auto r = f.manager->start_proxy(f.runtime);
  EXPECT_EQ(r.error, "代理出口：不支持的协议：socks4");
  EXPECT_EQ(f.manager->snapshot().active_outlet->id, "node1|B|x");
  EXPECT_EQ(*f.store->read_internet_settings(), user_values());
}

// The danger in overlapping starts is a backup taken while another start's PAC address is already
// in place: it would save the proxy's values as the user's, and the next stop would restore a dead
// address. Single results are not checked, only the state after all threads have joined.
TEST(ProxyManager, OverlappingStartsLeaveOneProxyAndRestoreTheUsersValues) {
  Fixture f;
  ScriptedPeer outlet({PeerStep::stall()});
  f.runtime.is_connected = true;
  f.runtime.published_services = {outlet_item("a", "http", outlet.port())};
  f.configure("node1|B|a");
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] { f.manager->start_proxy(f.runtime); });
  }
  // The watch may run before, between or after the starts. Its outlet is online, so it must not
  // stop the proxy in any of these orders.
  starts.emplace_back([&] { f.manager->check_selected_outlet(f.runtime); });
  for (auto& t : starts) t.join();
  EXPECT_EQ(f.manager->snapshot().status, ProxyStatus::Running);
  EXPECT_EQ(**f.store->read_proxy_backup(), platform::serialize_proxy_snapshot(user_values()));
  f.manager->disable_proxy();
  EXPECT_EQ(*f.store->read_internet_settings(), user_values());
  EXPECT_FALSE(*f.store->read_proxy_backup());
}

TEST(ProxyManager, OutletWatch) {
  Fixture f;
  ScriptedPeer outlet({PeerStep::stall()});
  f.runtime.is_connected = true;
  f.runtime.published_services = {outlet_item("a", "http", outlet.port())};
  f.configure("node1|B|a");
  ASSERT_TRUE(f.manager->start_proxy(f.runtime).success);
  f.manager->check_selected_outlet(f.runtime);
  EXPECT_EQ(f.manager->snapshot().status, ProxyStatus::Running);

  AppRuntimeState gone = f.runtime;
  // Still connected, only the outlet is missing: this is the case that waits instead of stopping.
  gone.published_services.clear();
  f.manager->check_selected_outlet(gone);
  auto s = f.manager->snapshot();
  EXPECT_EQ(s.status, ProxyStatus::WaitingForOutlet);
  EXPECT_EQ(s.active_outlet_id, "node1|B|a");
  EXPECT_EQ(s.last_error, "代理：已选择的代理出口离线，请刷新出口后重新选择");
  // Losing the outlet leaves the saved switch on although the system values are already restored;
  // losing the connection, further down, turns it off.
  EXPECT_TRUE(load_proxy_config(f.settings).enabled);
  EXPECT_EQ(*f.store->read_internet_settings(), user_values());
  // The outlet back: nothing starts by itself.
  f.manager->check_selected_outlet(f.runtime);
  EXPECT_EQ(f.manager->snapshot().status, ProxyStatus::WaitingForOutlet);

  // A default runtime state is not connected, which ends even the waiting state.
  f.manager->check_selected_outlet(AppRuntimeState{});
  EXPECT_EQ(f.manager->snapshot().status, ProxyStatus::Stopped);
  EXPECT_FALSE(load_proxy_config(f.settings).enabled);
  auto n = f.events().size();
  f.manager->check_selected_outlet(AppRuntimeState{});
  // Unlike disable_proxy, which sends its state on every call, the watch is silent when there is
  // nothing to stop.
  EXPECT_EQ(f.events().size(), n);  // stopped: nothing at all
}

TEST(ProxyManager, StatusLoopSendsChangedCounters) {
  Fixture f;
  ScriptedPeer outlet({PeerStep::stall()});
  f.runtime.is_connected = true;
  f.runtime.published_services = {outlet_item("a", "http", outlet.port())};
  f.configure("node1|B|a");
  f.manager->set_status_period(50ms);
  ASSERT_TRUE(f.manager->start_proxy(f.runtime).success);
  // Copied into a string of its own, since the settings it is read from are a temporary that ends
  // with this statement.
  auto url = *f.store->read_internet_settings()->auto_config_url;
  auto pac = http_get(port_of(url), "GET /zul-proxy.pac HTTP/1.1\r\n\r\n");
  auto proxy_port =
      static_cast<std::uint16_t>(std::stoi(pac.substr(pac.find("PROXY 127.0.0.1:") + 16)));
  // Held open until counted: a connection closed before it is accepted is no one's, and not served.
  ba::io_context io;
  ba::ip::tcp::socket c(io);
  // Nothing is sent on this connection; being accepted is enough to be counted.
  c.connect({ba::ip::make_address("127.0.0.1"), proxy_port});
  // Polls for up to 100 x 20 ms = 2 s, as the accept happens on another thread.
  for (int i = 0; i < 100 && f.manager->snapshot().matched_connections == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(f.manager->snapshot().matched_connections, 1u);
  EXPECT_EQ(f.events().back()["matchedConnections"], 1);
}

// Each case scripts what the outlet answers and gives the exact error text, or none for success.
// Replies that stall instead of closing show that the probe decides on the bytes it has.
TEST(OutletTestCommand, Probes) {
  struct Case {
    const char* name;
    std::string protocol;
    std::vector<PeerStep> script;
    std::optional<std::string> error;
  };
  const std::string host = "target.example";
  // The protocol name is trimmed and its case ignored, and "mixed" is probed as HTTP. A 200 under
  // HTTP/2.0 is still refused. The successful SOCKS5 reply announces an IPv6 address but sends 6
  // bytes after the first four, not the 18 an address and port need, so a full address is not
  // awaited.
  const std::vector<Case> cases{
      {"http ok",
       "HTTP ",
       {PeerStep::expect_head(), PeerStep::send("HTTP/1.1 200 Connection established\r\n\r\n"),
        PeerStep::stall()},
       std::nullopt},
      {"http/2",
       "http",
       {PeerStep::expect_head(), PeerStep::send("HTTP/2.0 200"), PeerStep::stall()},
       "代理出口测试：HTTP 出口返回异常响应：HTTP/2.0 200"},
      {"http short",
       "mixed",
       {PeerStep::expect_head(), PeerStep::send("HTTP/1.1"), PeerStep::stall()},
       "代理出口测试：HTTP 出口返回异常响应：HTTP/1.1"},
      {"http closed",
       "http",
       {PeerStep::expect_head(), PeerStep::close()},
       "代理出口测试：HTTP 出口返回异常响应："},
      {"http silent", "http", {PeerStep::stall()}, "代理出口测试：读取 HTTP 测试响应超时"},
      {"socks ok",
       "socks5",
       {PeerStep::expect(3), PeerStep::send(bytes({5, 0})), PeerStep::expect(7 + 14),
        PeerStep::send(bytes({5, 0, 0, 4}) + std::string(6, '\0')), PeerStep::stall()},
       std::nullopt},
      {"socks ff",
       "socks5",
       {PeerStep::expect(3), PeerStep::send(bytes({5, 0xff})), PeerStep::stall()},
       "代理出口测试：SOCKS5 认证响应异常：[05, ff]"},
      {"socks refused",
       "socks5",
       {PeerStep::expect(3), PeerStep::send(bytes({5, 0})), PeerStep::expect(21),
        PeerStep::send(bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})), PeerStep::stall()},
       "代理出口测试：SOCKS5 连接响应异常：[05, 04, 00, 01, 00, 00, 00, 00, 00, 00]"},
      {"socks closed",
       "socks5",
       {PeerStep::expect(3), PeerStep::send(bytes({5})), PeerStep::close()},
       "代理出口测试：读取 SOCKS5 认证响应失败"},
      {"socks4", "socks4", {PeerStep::stall()}, "代理出口测试：不支持的出口协议：socks4"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.script);
    AppRuntimeState rt;
    auto item = outlet_item("t", c.protocol, peer.port());
    item.proxy->host = " 127.0.0.1 ";  // trimmed as the proxy trims it
    rt.published_services = {item};
    // The 300 ms limit is what ends the silent case, so a much larger value would slow the test
    // down.
    auto r = test_proxy_outlet(rt, "node1|B|t", OutletProbeOptions{host, 300ms});
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.success, !c.error) << c.name;
    // The outlet is reported on failure too, as long as it was found in the list.
    EXPECT_TRUE(r.outlet) << c.name;
    // Compared as a std::string because two char pointers would compare by address.
    if (std::string(c.name) == "socks ok") {
      // Skips the 3-byte greeting. The request is 5 fixed bytes, the last being the name's length
      // 14, then the name and the port: 0x01BB = 443, 21 bytes in all as the script expects.
      EXPECT_EQ(peer.received().substr(3), bytes({5, 1, 0, 3, 14}) + host + bytes({1, 0xBB}));
    }
    if (std::string(c.name) == "http ok") {
      EXPECT_EQ(peer.received(),
                "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n\r\n");
    }
  }
  // An unknown id has no outlet to report, so the JSON carries only the result and the error.
  auto missing = test_proxy_outlet(AppRuntimeState{}, "x", OutletProbeOptions{host, 300ms});
  EXPECT_EQ(missing.to_json().dump(),
            R"({"success":false,"error":"代理出口测试：选择的代理出口不在线，请刷新出口后重试"})");
  std::uint16_t closed;
  {
    // Borrows a port number from a peer that ends with this scope, so the connection attempt below
    // finds no listener there.
    ScriptedPeer gone({});
    closed = gone.port();
  }
  AppRuntimeState rt;
  rt.published_services = {outlet_item("t", "http", closed)};
  auto refused = test_proxy_outlet(rt, "node1|B|t", OutletProbeOptions{host, 300ms});
  EXPECT_EQ(refused.error, "代理出口测试：无法连接代理出口 127.0.0.1:" + std::to_string(closed));
}

}  // namespace
}  // namespace zul
