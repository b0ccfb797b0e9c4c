/*
 * Turns the runtime state into the two strings the tray shows, one for the connection and one for
 * the address. Both builders only read the AppRuntimeState and share one trimming helper, so a
 * missing value and one made of blanks give the same text. Nothing is kept between calls.
 */
#include "src/shell/tray_text.h"

#include <string_view>

namespace zul::shell {
namespace {

// Trims the white space that Unicode-unaware trimming would also see: ASCII blanks and the
// ideographic space a Chinese keyboard types.
std::string trimmed(std::string_view s) {
  auto blank_at_front = [&](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    // U+3000 takes three bytes in UTF-8 and must go as a whole, or a broken character would stay
    // behind. A result of 0 ends the trimming loop.
    if (v.starts_with("\xE3\x80\x80")) return 3;
    return (v[0] == ' ' || (v[0] >= '\t' && v[0] <= '\r')) ? 1 : 0;
  };
  auto blank_at_back = [&](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    if (v.ends_with("\xE3\x80\x80")) return 3;
    char c = v.back();
    return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  };
  while (auto n = blank_at_front(s)) s.remove_prefix(n);
  while (auto n = blank_at_back(s)) s.remove_suffix(n);
  return std::string(s);
}

const char* status_word(ConnectionStatus s) {
  switch (s) {
    case ConnectionStatus::Connected:
      return "已连接";
    case ConnectionStatus::Connecting:
      return "连接中";
    case ConnectionStatus::Disconnected:
      break;
  }
  return "未连接";
}

}  // namespace

std::string tray_status_text(const AppRuntimeState& state) {
  std::string word = status_word(state.wexo_connected_status);
  // The name is shown only while connected, even if one is still stored in another state.
  if (state.wexo_connected_status == ConnectionStatus::Connected && state.connected_server_name) {
    auto name = trimmed(*state.connected_server_name);
    if (!name.empty()) return "连接状态：" + word + "（" + name + "）";
  }
  return "连接状态：" + word;
}

std::string tray_ip_text(const AppRuntimeState& state) {
  std::string ip = state.connected_ip ? trimmed(*state.connected_ip) : std::string();
  return "内网 IP：" + (ip.empty() ? std::string("未分配") : ip);
}

}  // namespace zul::shell
