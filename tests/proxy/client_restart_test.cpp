// The real client after a run that died with the proxy on: its start-up puts the user's proxy
// values back and removes the backup before it serves anything.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/system_proxy.h"
#include "tests/core/temp_dir.h"
#include "tests/engine_core/child.h"

namespace zul {
namespace {

using namespace std::chrono_literals;

TEST(ClientRestart, RestoresTheProxyValuesLeftByAKilledRun) {
  const char* build = std::getenv("ZUL_BUILD_DIR");
  if (!build) GTEST_SKIP() << "ZUL_BUILD_DIR is not set";
  std::filesystem::path client = std::filesystem::path(build) / "src" / "quorvane";
  if (!std::filesystem::exists(client)) GTEST_SKIP() << "the client is not built";

  testing::TempDir dir;
  auto data = dir.path / "com.brimvale.quorvane-desk";
  std::filesystem::create_directories(data);
  platform::ProxySettingsSnapshot user;
  user.auto_config_url = "http://wpad.example/proxy.pac";
  user.auto_detect = 1;
  user.proxy_server = "proxy.example:3128";
  platform::ProxySettingsSnapshot left = user;
  left.auto_config_url = "http://127.0.0.1:40000/zul-proxy.pac?source=zul";
  left.auto_detect = 0;
  auto store = platform::file_system_proxy(data, nullptr);
  ASSERT_TRUE(store->write_internet_settings(left));
  ASSERT_TRUE(store->write_proxy_backup(user));

  ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", dir.path.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("ZUL_SERVER_URL", "http://127.0.0.1:9", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  wexo::test::Child a({client.string(), "--browser", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(a.running());
  ASSERT_TRUE(a.wait_line("ui: http://127.0.0.1:", 30s));
  // The transport's line comes before the start-up hook has run.
  for (int i = 0; i < 1000 && *store->read_proxy_backup(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(*store->read_internet_settings(), user);
  EXPECT_FALSE(*store->read_proxy_backup());
  a.signal(SIGKILL);
}

}  // namespace
}  // namespace zul
