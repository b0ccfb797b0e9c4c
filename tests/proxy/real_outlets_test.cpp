// The local proxy through the two real outlets the client meets, microsocks (SOCKS5) and tinyproxy
// (HTTP CONNECT), on loopback; curl is the client program, a scripted HTTP server the target.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "src/core/runtime_state.h"
#include "src/proxy/config.h"
#include "src/proxy/proxy.h"
#include "tests/core/temp_dir.h"
#include "tests/engine_core/child.h"
#include "tests/proxy/scripted_peer.h"

namespace zul {
namespace {

using namespace std::chrono_literals;
using testing::PeerStep;
using testing::ScriptedPeer;
namespace ba = boost::asio;

// Binding to port 0 lets the system pick an unused port. The acceptor closes on return, which
// leaves the number for a child process to bind.
std::uint16_t free_port() {
  ba::io_context io;
  ba::ip::tcp::acceptor a(io, {ba::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Tries up to 300 times with 10 ms between attempts, so about three seconds pass before it gives
// up on loopback. Each attempt uses a new socket, since a failed connect leaves the old one in no
// state to rely on.
bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    ba::io_context io;
    ba::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({ba::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The protocol doubles as the service id, so the outlet's id is node1|B|socks5 or node1|B|http.
// The outlet_id saved in the configuration must match it.
PublishedServiceCatalogItem outlet_item(const std::string& protocol, std::uint16_t port) {
  PublishedServiceCatalogItem i;
  i.server_id = "node1";
  i.publisher_device_name = "B";
  i.service_id = protocol;
  i.proxy = ProxyMetadata{protocol, "127.0.0.1", port, true, false};
  return i;
}

// Finds the local proxy the way a desktop program would: it takes the script's URL from the
// settings kept under dir, fetches the script and reads the port from its PROXY entry. A proxy
// must already be running with the same dir, or there is no URL to read.
std::uint16_t local_proxy_port(const std::filesystem::path& dir) {
  auto store = platform::file_system_proxy(dir, nullptr);
  auto url = *store->read_internet_settings()->auto_config_url;
  // The --noproxy option with * keeps curl from sending this request through a proxy named in the
  // environment.
  auto pac = platform::run_process({"curl", "-s", "--noproxy", "*", url}, 10s, false);
  EXPECT_TRUE(pac);
  auto at = pac->out.find("PROXY 127.0.0.1:");
  EXPECT_NE(at, std::string::npos);
  return static_cast<std::uint16_t>(std::stoi(pac->out.substr(at + 16)));
}

TEST(RealOutlets, CurlThroughMicrosocksAndTinyproxy) {
  if (access("/usr/bin/microsocks", X_OK) != 0 || access("/usr/bin/tinyproxy", X_OK) != 0 ||
      access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "microsocks, tinyproxy or curl is not installed";
  }
  testing::TempDir dir;
  std::uint16_t socks_port = free_port();
  wexo::test::Child socks(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  std::uint16_t http_port = free_port();
  {
    std::ofstream conf(dir.path / "tinyproxy.conf");
    conf << "Port " << http_port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
         << "MaxClients 10\nLogLevel Critical\n";
  }
  // With -d tinyproxy stays in the foreground, so the process that Child started is the one that
  // serves.
  wexo::test::Child http(
      {"/usr/bin/tinyproxy", "-d", "-c", (dir.path / "tinyproxy.conf").string()});
  // Starting a child does not mean it is listening yet. Without these waits the first curl could
  // meet a refused connection.
  ASSERT_TRUE(wait_for_port(socks_port));
  ASSERT_TRUE(wait_for_port(http_port));

  const std::string body = "hello from the target";
  std::vector<PeerStep> serve{
      PeerStep::expect_head(),
      PeerStep::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body),
      PeerStep::close()};
  // One target answers four requests in all, two protocols with two request forms each. Its body
  // is the same each time, so equal output shows that the path through the outlet works.
  ScriptedPeer target(serve);

  for (const std::string protocol : {"socks5", "http"}) {
    SCOPED_TRACE(protocol);
    auto settings = *SettingsStore::load(dir.path / "settings.json");
    auto manager =
        std::make_shared<ProxyManager>(settings, platform::file_system_proxy(dir.path, nullptr));
    ProxyConfig c;
    c.outlet_id = "node1|B|" + protocol;
    c.preset_ids = {std::string(kSteamPresetId)};
    // The configuration has to be saved before start_proxy, which is handed only the runtime state
    // and so must get the chosen outlet from the settings.
    ASSERT_TRUE(save_proxy_config(settings, c).success);
    AppRuntimeState rt;
    rt.is_connected = true;
    rt.published_services = {outlet_item(protocol, protocol == "http" ? http_port : socks_port)};
    auto started = manager->start_proxy(rt);
    ASSERT_TRUE(started.success) << *started.error;
    std::string proxy = "http://127.0.0.1:" + std::to_string(local_proxy_port(dir.path));
    std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/x";
    for (bool tunnel : {false, true}) {
      std::vector<std::string> argv{"curl", "-s", "--max-time", "10", "--proxy", proxy};
      if (tunnel) argv.push_back("--proxytunnel");
      argv.push_back(url);
      auto out = platform::run_process(argv, 20s, false);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->out, body) << (tunnel ? "CONNECT" : "absolute form");
    }
    manager->disable_proxy();
  }
  // Both real outlets gone: the exact 502.
  socks.stop();
  auto settings = *SettingsStore::load(dir.path / "settings.json");
  auto manager =
      std::make_shared<ProxyManager>(settings, platform::file_system_proxy(dir.path, nullptr));
  ProxyConfig c;
  c.outlet_id = "node1|B|socks5";
  c.preset_ids = {std::string(kSteamPresetId)};
  ASSERT_TRUE(save_proxy_config(settings, c).success);
  AppRuntimeState rt;
  rt.is_connected = true;
  rt.published_services = {outlet_item("socks5", socks_port)};
  // Starting succeeds although the outlet is down: its state shows only when a client request
  // needs it, as the 502 below.
  ASSERT_TRUE(manager->start_proxy(rt).success);
  std::string proxy = "http://127.0.0.1:" + std::to_string(local_proxy_port(dir.path));
  auto out = platform::run_process(
      {"curl", "-s", "-i", "--max-time", "10", "--proxy", proxy, "http://127.0.0.1:1/"}, 20s,
      false);
  ASSERT_TRUE(out);
  // The -i option puts the reply's headers into the output, so the status line and headers are
  // compared too. The body is 15 characters and a newline, hence the length of 16.
  EXPECT_EQ(out->out,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
            "502 Bad Gateway\n");
  manager->disable_proxy();
}

}  // namespace
}  // namespace zul
