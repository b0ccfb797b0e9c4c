/*
 * Turns table rows of status, server name and address into fresh AppRuntimeState objects and
 * compares both tray lines for each, so one wrong text does not hide the other.
 */
#include <gtest/gtest.h>

#include "src/shell/tray_text.h"

namespace zul::shell {
namespace {

TEST(TrayText, StatusAndIpLines) {
  using S = ConnectionStatus;
  struct Case {
    S status;
    std::optional<std::string> name, ip;
    const char *status_text, *ip_text;
  };
  // The name shows only while connected: 东京 is dropped for Connecting. Surrounding blanks are
  // trimmed, the full-width space (E3 80 80) included, but the one inside 东京 节点 stays; a
  // blank-only value counts as absent.
  const Case cases[] = {
      {S::Disconnected, std::nullopt, std::nullopt, "连接状态：未连接", "内网 IP：未分配"},
      {S::Disconnected, "东京", "  ", "连接状态：未连接", "内网 IP：未分配"},
      {S::Connecting, "东京", std::nullopt, "连接状态：连接中", "内网 IP：未分配"},
      {S::Connected, "  东京 节点 ", " 198.51.100.7 ", "连接状态：已连接（东京 节点）",
       "内网 IP：198.51.100.7"},
      {S::Connected, "\xE3\x80\x80大阪\t", "198.51.100.8", "连接状态：已连接（大阪）",
       "内网 IP：198.51.100.8"},
      {S::Connected, "   ", "", "连接状态：已连接", "内网 IP：未分配"},
      {S::Connected, "", std::nullopt, "连接状态：已连接", "内网 IP：未分配"},
      {S::Connected, std::nullopt, "198.51.100.9", "连接状态：已连接", "内网 IP：198.51.100.9"},
  };
  for (const auto& c : cases) {
    AppRuntimeState s;
    s.wexo_connected_status = c.status;
    s.connected_server_name = c.name;
    s.connected_ip = c.ip;
    EXPECT_EQ(tray_status_text(s), c.status_text) << c.name.value_or("<none>");
    EXPECT_EQ(tray_ip_text(s), c.ip_text) << c.ip.value_or("<none>");
  }
}

}  // namespace
}  // namespace zul::shell
