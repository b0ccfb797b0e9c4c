// The sender's pure parts: the labels and the peer address check.
#include <gtest/gtest.h>

#include "src/peers/peer_messages.h"

namespace zul {
namespace {

TEST(PeerMessages, Labels) {
  EXPECT_EQ(peer_message_label("/tap"), "拍一拍");
  EXPECT_EQ(peer_message_label("/private_message"), "私信");
  // A path without a label of its own gets the general one.
  EXPECT_EQ(peer_message_label("/other"), "点对点消息");
}

TEST(PeerMessages, PeerAddressCheck) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"172.23.0.2", true},       {"127.0.0.1", true},
      {"255.255.255.255", true},  {"::1", false},
      {"[::1]", false},           {"localhost", false},
      {"172.23.0.2:80", false},   {"172.23.0.2/evil?", false},
      {"user@172.23.0.2", false}, {"172.23.0.256", false},
      {"172.23.0", false},        {"172.023.0.2", false},
      {" 172.23.0.2", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ipv4_literal(c.text), c.ok) << c.text;
}

TEST(PeerMessages, RefusedAddressText) {
  // No listener is needed, since the refusal depends on the address text alone.
  auto r = send_peer_message("::1", "/tap", Json::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error,
            "拍一拍发送失败：无法连接对方设备 ::1，请确认对方在线并已开启接收拍一拍与私信");
}

}  // namespace
}  // namespace zul
