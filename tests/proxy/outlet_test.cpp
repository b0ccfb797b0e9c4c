/*
 * Checks how a published catalogue entry becomes an outlet, how that outlet becomes an upstream
 * address, and how a connection is then opened through it. The first tests call the pure builders
 * and compare their text or bytes. The handshake tests start a ScriptedPeer that plays the outlet
 * step by step, run connect_outlet against its address through run_connect, then compare the error
 * or the bytes left for the caller. A script has to follow the order of the protocol, since the
 * client sends its next message only after the peer's last answer.
 */
#include "src/proxy/outlet.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "src/core/runtime.h"
#include "tests/proxy/scripted_peer.h"

namespace zul {
namespace {

using testing::bytes;
using testing::PeerStep;
using testing::ScriptedPeer;

// Both arguments are taken by value and moved in, so one ProxyMetadata can serve several calls.
// The fixed ids give each entry built here the same outlet id, s1|dev|svc.
PublishedServiceCatalogItem item(std::optional<ProxyMetadata> proxy,
                                 std::vector<std::string> endpoints = {}) {
  PublishedServiceCatalogItem i;
  i.server_id = "s1";
  i.server_name = "Node";
  i.publisher_device_name = "dev";
  i.publisher_zul_ip = "198.51.100.2";
  i.service_id = "svc";
  i.service_name = "Proxy";
  i.endpoints = std::move(endpoints);
  i.proxy = std::move(proxy);
  i.updated_at = 7;
  return i;
}

TEST(Outlets, FromCatalogue) {
  ProxyMetadata ok{"socks5", "198.51.100.2", 1080, true, false};
  auto o = build_proxy_outlet(item(ok));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->id, "s1|dev|svc");
  EXPECT_EQ(o->endpoint, "socks5://198.51.100.2:1080");
  EXPECT_TRUE(o->tcp);
  // An endpoint listed in the entry wins over the one composed from protocol, host and port.
  EXPECT_EQ(build_proxy_outlet(item(ok, {"tcp://x:1"}))->endpoint, "tcp://x:1");
  EXPECT_FALSE(build_proxy_outlet(item(std::nullopt)));
  // Each row breaks one condition of the good entry: the flag that becomes tcp is false, the host
  // is only spaces, or the port is 0. Any one of them is enough to give no outlet.
  for (auto bad : {ProxyMetadata{"socks5", "h", 1080, false, false},
                   ProxyMetadata{"socks5", "  ", 1080, true, false},
                   ProxyMetadata{"socks5", "h", 0, true, false}}) {
    EXPECT_FALSE(build_proxy_outlet(item(bad)));
  }
  // The entry without proxy data is dropped, while the two equal ones both stay: the list is
  // filtered but not made unique by id.
  EXPECT_EQ(online_proxy_outlets({item(ok), item(std::nullopt), item(ok)}).size(), 2u);
}

TEST(Outlets, Upstream) {
  struct Case {
    std::string protocol, host;
    std::uint16_t port;
    std::string address;  // or the error
    // Error rows leave this default in place, as the kind is compared only after a success.
    OutletKind kind = OutletKind::HttpConnect;
  };
  // Protocol and host are trimmed and the protocol's case is ignored, so " HTTP " is accepted.
  // "Mixed" is spoken to as HTTP CONNECT. An IPv6 host is joined to its port without brackets,
  // giving fd00::5:1080. "socks" without the 5 is refused, and the error quotes it.
  const std::vector<Case> cases{
      {" HTTP ", "198.51.100.5", 8080, "198.51.100.5:8080", OutletKind::HttpConnect},
      {"Mixed", " 198.51.100.5 ", 1080, "198.51.100.5:1080", OutletKind::HttpConnect},
      {"SOCKS5", "fd00::5", 1080, "fd00::5:1080", OutletKind::Socks5},
      {"socks", "h", 1, "代理出口：不支持的协议：socks"},
      {"http", "   ", 1, "代理出口：主机或端口为空"},
      {"http", "h", 0, "代理出口：主机或端口为空"},
  };
  for (const auto& c : cases) {
    ProxyOutlet o;
    o.protocol = c.protocol;
    o.host = c.host;
    o.port = c.port;
    auto r = build_outlet_upstream(o);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test:
    // a row whose address column holds the error text expects a failure.
    if (c.address.rfind("代理出口", 0) == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.address);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->address, c.address);
      EXPECT_EQ(r->kind, c.kind);
    }
  }
}

TEST(Socks5, RequestBytes) {
  // Version 5, command 1, a zero byte and address type 1 come first, then the four address bytes
  // and the port with its high byte first: 80 is 0, 0x50.
  EXPECT_EQ(*socks5_connect_request("198.51.100.3:80"),
            (std::vector<std::uint8_t>{5, 1, 0, 1, 198, 51, 100, 3, 0, 0x50}));
  auto v6 = *socks5_connect_request("[fd00::7]:443");
  // Three fixed bytes, one type byte, 16 address bytes and two port bytes make 22. The address
  // therefore fills indexes 4 to 19 and the port 20 and 21, where 443 reads 0x01, 0xBB.
  ASSERT_EQ(v6.size(), 3u + 1 + 16 + 2);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[4], 0xfd);
  EXPECT_EQ(v6[19], 7);
  EXPECT_EQ(v6[20], 0x01);
  EXPECT_EQ(v6[21], 0xBB);
  // The name's length travels in a single byte, so 255 is the longest that fits. One more letter
  // has to fail, as its length would wrap to 0.
  std::string name255(255, 'a');
  auto n = *socks5_connect_request(name255 + ":443");
  EXPECT_EQ(n[3], 3);
  EXPECT_EQ(n[4], 0xFF);
  auto too_long = socks5_connect_request(std::string(256, 'a') + ":443");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "代理出口：目标域名过长：" + std::string(256, 'a'));
  // In order: a bracket left open, a port with no colon after the bracket, no port at all, a port
  // above 65535 and a port that is not a number.
  for (const char* bad : {"[fd00::1", "[fd00::1]443", "nohost", "h:99999", "h:x"}) {
    EXPECT_FALSE(socks5_connect_request(bad)) << bad;
  }
  std::uint8_t b[2] = {0x05, 0xff};
  EXPECT_EQ(hex_byte_list(b, 2), "[05, ff]");
}

// Runs connect_outlet on the client's runtime and waits for it.
NetResult<OutletConnection> run_connect(
    const std::string& address, OutletKind kind, const std::string& target,
    std::chrono::milliseconds exchange = std::chrono::seconds(5)) {
  // The exchange limit is passed on unchanged. Tests of the replies keep the five-second default,
  // and only the silent outlet test shortens it.
  return testing::run_on_runtime(connect_outlet(OutletUpstream{address, kind}, target, exchange));
}

const std::string kSocksReplyV4 = bytes({5, 0, 0, 1, 198, 51, 100, 9, 0x1F, 0x90});

TEST(Socks5Handshake, SucceedsForEachBoundAddressType) {
  // The three replies differ in length, so the client has to work out from the type byte where
  // each ends: 10 bytes for IPv4, 17 for the ten-letter name with its length byte, 22 for IPv6.
  for (const std::string& reply :
       {kSocksReplyV4, bytes({5, 0, 0, 3, 10}) + "abcdefghij" + bytes({0, 80}),
        bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80})}) {
    // The reply and "target" go out in one send, so a client that read more than the reply's own
    // length would swallow part of "target" and fail the check below.
    ScriptedPeer peer({PeerStep::expect(3), PeerStep::send(bytes({5, 0})), PeerStep::expect(10),
                       PeerStep::send(reply + "target"), PeerStep::stall()});
    auto r = run_connect(peer.address(), OutletKind::Socks5, "198.51.100.3:80");
    ASSERT_TRUE(r) << r.error().error.chain();
    // The first three bytes are the greeting, the other ten the CONNECT request. This matches the
    // expect(3) and expect(10) steps of the script.
    EXPECT_EQ(peer.received(), bytes({5, 1, 0, 5, 1, 0, 1, 198, 51, 100, 3, 0, 0x50}));
    // Nothing of the target's bytes was read ahead.
    char buf[6];
    asio::read(r->socket, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 6), "target");
  }
}

// A close after each byte of the outlet's replies: the error of that step, beneath it (where the
// stream ended early) an end of stream.
TEST(Socks5Handshake, CloseAtEachByte) {
  // Two bytes of method reply and ten of CONNECT reply make 12, so cut runs from 0 to 11 and the
  // whole reply is never sent.
  const std::string full = bytes({5, 0}) + kSocksReplyV4;
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    std::vector<PeerStep> script{PeerStep::expect(3)};
    // Below 2 the method reply is incomplete and the client sends no request, so the script must
    // not wait for those ten bytes. At exactly 2 the method is whole and the reply part is empty.
    if (cut < 2) {
      script.push_back(PeerStep::send(full.substr(0, cut)));
    } else {
      script.push_back(PeerStep::send(full.substr(0, 2)));
      script.push_back(PeerStep::expect(10));
      script.push_back(PeerStep::send(full.substr(2, cut - 2)));
    }
    script.push_back(PeerStep::close());
    ScriptedPeer peer(script);
    auto r = run_connect(peer.address(), OutletKind::Socks5, "198.51.100.3:80");
    ASSERT_FALSE(r) << cut;
    // The bounds follow the reads: 2 bytes of method, then 4 of reply head, then the bound
    // address. A cut of 5 leaves the head one byte short, while a cut of 6 completes it and fails
    // on the address.
    std::string want = cut < 2   ? "代理出口：读取 SOCKS5 认证响应失败"
                       : cut < 6 ? "代理出口：读取 SOCKS5 CONNECT 响应失败"
                                 : "代理出口：读取 SOCKS5 绑定地址失败";
    EXPECT_EQ(r.error().error.message(), want) << cut;
    EXPECT_EQ(r.error().io, asio::error::eof) << cut;
    EXPECT_TRUE(is_peer_closed_error(r.error()));
  }
}

TEST(Socks5Handshake, Refusals) {
  struct Case {
    std::string method, reply, error;
  };
  // The first row fails at the method, before a request is sent. The others send just the
  // four-byte head and then stall, so the error has to come from the head alone, without waiting
  // for an address. A wrong version byte is reported as a refusal with the status it carried, here
  // 0x00.
  const std::vector<Case> cases{
      {bytes({5, 2}), "", "代理出口：SOCKS5 认证响应不支持：[05, 02]"},
      {bytes({5, 0}), bytes({5, 5, 0, 1}), "代理出口：拒绝 SOCKS5 CONNECT，错误码 0x05"},
      {bytes({5, 0}), bytes({4, 0, 0, 1}), "代理出口：拒绝 SOCKS5 CONNECT，错误码 0x00"},
      {bytes({5, 0}), bytes({5, 0, 0, 2}), "代理出口：返回了无效的 SOCKS5 地址类型 2"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({PeerStep::expect(3), PeerStep::send(c.method), PeerStep::expect(10),
                       PeerStep::send(c.reply), PeerStep::stall()});
    auto r = run_connect(peer.address(), OutletKind::Socks5, "198.51.100.3:80");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message(), c.error);
  }
}

TEST(HttpConnectHandshake, Replies) {
  struct Case {
    std::vector<std::string> pieces;
    std::string error;  // empty: success
    std::string early;
  };
  const std::string big(9000, 'x');
  // The second row splits the blank line between two sends and expects what follows it in early.
  // With no pieces, the close itself causes the error. The last row holds 8190 bytes before its
  // end mark and is still accepted, whereas 9000 bytes without an end mark are too many.
  const std::vector<Case> cases{
      {{"HTTP/1.0 200 OK\r\n\r\n"}, "", ""},
      {{"HTTP/1.1 200 Connection established\r\nVia: x\r\n\r", "\nhello"}, "", "hello"},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       "代理出口：拒绝连接 198.51.100.3:443：HTTP/1.1 407 Proxy Authentication Required"},
      {{}, "代理出口：HTTP CONNECT 前连接已关闭"},
      {{big}, "代理出口：HTTP CONNECT 响应超过限制"},
      {{"HTTP/1.1 200 OK\r\n" + std::string(8173, 'x'), "\r\n\r\n"}, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<PeerStep> script{PeerStep::expect_head()};
    for (const auto& p : c.pieces) {
      script.push_back(PeerStep::send(p));
      script.push_back(PeerStep{PeerStep::Stall, {}, 0});
      script.pop_back();
    }
    // Success rows keep the connection open, so the result can't depend on an end of stream. Error
    // rows close, which the row without pieces needs.
    script.push_back(c.error.empty() ? PeerStep::stall() : PeerStep::close());
    ScriptedPeer peer(script);
    auto r = run_connect(peer.address(), OutletKind::HttpConnect, "198.51.100.3:443");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().error.chain();
      EXPECT_EQ(r->early, c.early);
      EXPECT_EQ(peer.received(),
                "CONNECT 198.51.100.3:443 HTTP/1.1\r\nHost: 198.51.100.3:443\r\n\r\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error.message(), c.error);
    }
  }
}

TEST(ConnectOutlet, RefusedAndSilent) {
  // The peer lives only inside the block below. Its port is kept after its listener is gone, so a
  // connect there is refused at once.
  std::uint16_t closed_port;
  {
    ScriptedPeer gone({});
    closed_port = gone.port();
  }
  auto refused =
      run_connect("127.0.0.1:" + std::to_string(closed_port), OutletKind::HttpConnect, "a:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message(),
            "代理出口：无法连接 127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(refused.error().io, asio::error::connection_refused);

  // An outlet that accepts and says nothing: the exchange has its own limit.
  ScriptedPeer silent({PeerStep::stall()});
  // The limit given is 300 ms. Finishing in under five seconds shows that this value ended the
  // exchange and not the longer default.
  auto started = std::chrono::steady_clock::now();
  auto r = run_connect(silent.address(), OutletKind::Socks5, "a:1", std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.message(), "代理出口：与 " + silent.address() + " 交换超时");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zul
