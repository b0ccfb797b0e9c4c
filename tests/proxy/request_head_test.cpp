/*
 * Checks the parsing on both sides of the local proxy: the request head a client sends and the
 * reply an outlet gives. HeadReader gathers bytes until the blank line, parse_http_proxy_request
 * splits such a head, and parse_authority turns its target into host:port. The tests at the end
 * feed ConnectReplyReader and Socks5ReplyReader by hand. These readers take bytes and return a
 * step or an error without a socket, so a test can choose any split of the input.
 */
#include "src/proxy/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zul {
namespace {

struct AuthorityCase {
  std::string text;
  std::uint16_t default_port;
  std::string expect;  // the result, or the error text when it starts with "本地代理"
};

TEST(ParseAuthority, Table) {
  // The result always carries a port, the default one if the text has none. A bare IPv6 address
  // gains brackets, outer spaces go, and "+443" comes out as 443, but the case of a name and its
  // final dot are kept. Port 0 is refused like one above 65535. A label of 64 letters is one over
  // the DNS limit of 63.
  const std::vector<AuthorityCase> cases{
      {"fd00::1", 443, "[fd00::1]:443"},
      {"[fd00::1]", 443, "[fd00::1]:443"},
      {"[fd00::1]:8443", 443, "[fd00::1]:8443"},
      {"  [fd00::1]:8443 ", 443, "[fd00::1]:8443"},
      {"[fd00::1]x", 443, "本地代理：IPv6 目标端口无效：[fd00::1]x"},
      {"[fd00::1]:", 443, "本地代理：IPv6 目标端口无效：[fd00::1]:"},
      {"[fd00::1", 443, "本地代理：IPv6 目标格式无效：[fd00::1"},
      {"[example.com]:80", 443, "本地代理：IPv6 目标格式无效：[example.com]:80"},
      {"198.51.100.7:+443", 443, "198.51.100.7:443"},
      {"198.51.100.7", 80, "198.51.100.7:80"},
      {"Example.COM", 80, "Example.COM:80"},
      {"example.com.:8080", 80, "example.com.:8080"},
      {"", 443, "本地代理：目标主机为空"},
      {"   ", 443, "本地代理：目标主机为空"},
      // Not a port: never read as a host with the default port added.
      {"198.51.100.7:abc", 443, "本地代理：目标端口无效：198.51.100.7:abc"},
      {"198.51.100.7:70000", 443, "本地代理：目标端口无效：198.51.100.7:70000"},
      {"198.51.100.7:0", 443, "本地代理：目标端口无效：198.51.100.7:0"},
      {"[fd00::1]:0", 443, "本地代理：IPv6 目标端口无效：[fd00::1]:0"},
      {"a:b:c", 443, "本地代理：目标主机无效：a:b:c"},
      // Bytes that could add a line or a header to the outlet request.
      {"example.com\r\nX-Evil: 1", 443, "本地代理：目标端口无效：example.com\r\nX-Evil: 1"},
      {"exa mple.com", 443, "本地代理：目标主机无效：exa mple.com"},
      {std::string("a\0b", 3) + ":80", 443,
       "本地代理：目标主机无效：" + std::string("a\0b", 3) + ":80"},
      {"user@example.com", 80, "本地代理：目标主机无效：user@example.com"},
      {"a..b", 80, "本地代理：目标主机无效：a..b"},
      {std::string(64, 'a') + ".com", 80,
       "本地代理：目标主机无效：" + std::string(64, 'a') + ".com"},
  };
  for (const auto& c : cases) {
    auto r = parse_authority(c.text, c.default_port);
    // The shared start of the error texts marks a row that must fail. The text is then compared in
    // full, including the input it quotes.
    if (c.expect.rfind("本地代理", 0) == 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.expect) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.expect) << c.text;
    }
  }
}

TEST(AddressLiterals, Table) {
  EXPECT_TRUE(parse_ipv4_literal("198.51.100.7"));
  // Too few parts, too many, a part above 255, a leading zero, an empty part and an empty text are
  // all refused. The leading zero matters because some parsers read such a part as octal.
  for (const char* bad : {"198.51.100", "198.51.100.7.1", "256.1.1.1", "01.2.3.4", "1..2.3", ""}) {
    EXPECT_FALSE(parse_ipv4_literal(bad)) << bad;
  }
  auto v6 = parse_ipv6_literal("fd00::7");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0], 0xfd);
  EXPECT_EQ((*v6)[15], 0x07);
  // The dotted tail fills the last four bytes. The two groups before it are ffff, so bytes 10 and
  // 11 are 0xff and 198 lands at index 12.
  auto mapped = parse_ipv6_literal("::ffff:198.51.100.7");
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)[10], 0xff);
  EXPECT_EQ((*mapped)[12], 198);
  // The double colon may stand for any run of zero groups, even a single one: seven groups
  // followed by :: make eight.
  for (const char* good : {"::", "::1", "1:2:3:4:5:6:7:8", "1::8", "1:2:3:4:5:6:7::"}) {
    EXPECT_TRUE(parse_ipv6_literal(good)) << good;
  }
  // Among these, eight groups followed by :: leave nothing for it to stand for, a second :: would
  // make the lengths ambiguous, and a zone such as %eth0 is not part of the address.
  for (const char* bad : {":", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "fd00:::1", "1:", ":1",
                          "g::1", "fd00::1%eth0", "1:2:3:4:5:6:7:8::"}) {
    EXPECT_FALSE(parse_ipv6_literal(bad)) << bad;
  }
}

// For a CONNECT the forwarded head is empty, as its bytes only open the tunnel. For other methods
// it is the head to send on to the target.
struct RequestCase {
  std::string head;
  std::string target;  // empty: expect the error
  bool is_connect = false;
  std::string forwarded;
  std::string error;
};

TEST(ParseHttpProxyRequest, Table) {
  const std::vector<RequestCase> cases{
      {"\r\n\r\n", "", false, "", "本地代理：HTTP 代理请求缺少方法"},
      {"GET\r\n\r\n", "", false, "", "本地代理：HTTP 代理请求缺少目标地址"},
      {"GET http://a/\r\n\r\n", "", false, "", "本地代理：HTTP 代理请求缺少协议版本"},
      {"connect 198.51.100.1 HTTP/1.1\r\n\r\n", "198.51.100.1:443", true, "", ""},
      {"  CONNECT   [fd00::7]:443  HTTP/1.1 extra\r\nHost: x\r\n\r\n", "[fd00::7]:443", true, "",
       ""},
      {"GET http://198.51.100.1:8080/a?b=1 HTTP/1.1\r\nHost: 198.51.100.1:8080\r\n\r\n",
       "198.51.100.1:8080", false, "GET /a?b=1 HTTP/1.1\r\nHost: 198.51.100.1:8080\r\n\r\n", ""},
      {"GET http://198.51.100.1 HTTP/1.1\r\n\r\n", "198.51.100.1:80", false,
       "GET / HTTP/1.1\r\n\r\n", ""},
      {"POST http://example.com/x HTTP/1.0\r\nA: b\r\nHost:  other\r\n\r\n", "example.com:80",
       false, "POST /x HTTP/1.0\r\nA: b\r\nHost:  other\r\n\r\n", ""},
      // Origin form and absolute https:// are not proxied.
      {"GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n", "", false, "",
       "本地代理：只转发 CONNECT 请求和 http:// 绝对地址请求"},
      {"GET https://198.51.100.1/x HTTP/1.1\r\n\r\n", "", false, "",
       "本地代理：只转发 CONNECT 请求和 http:// 绝对地址请求"},
      {"GET HTTP://example.com/ HTTP/1.1\r\n\r\n", "", false, "",
       "本地代理：只转发 CONNECT 请求和 http:// 绝对地址请求"},
      {"CONNECT 198.51.100.7:abc HTTP/1.1\r\n\r\n", "", false, "",
       "本地代理：目标端口无效：198.51.100.7:abc"},
      {"GET http://a\x01/ HTTP/1.1\r\n\r\n", "", false, "", "本地代理：目标主机无效：a\x01"},
      {"GET http://a/ HTTP/1.1\r\n\xff\r\n\r\n", "", false, "",
       "本地代理：HTTP 代理请求头不是 UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_proxy_request(c.head);
    // A failed parse has no fields to compare, so an error row ends here.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.head;
      EXPECT_EQ(r.error().message(), c.error) << c.head;
      continue;
    }
    ASSERT_TRUE(r) << c.head << ": " << r.error().message();
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->is_connect, c.is_connect);
    EXPECT_EQ(r->forwarded_head, c.forwarded);
  }
}

TEST(HeadReader, CompletesAndKeepsRest) {
  HeadReader reader(kProxyHeadLimit);
  // The blank line is split after its third byte, so the reader has to look for it across both
  // reads. What follows it belongs to the tunnel and must reach the outlet, so it is kept apart in
  // rest.
  ASSERT_EQ(*reader.put("CONNECT a:1 HTTP/1.1\r\n\r"), HeadReader::Step::NeedMore);
  ASSERT_EQ(*reader.put("\ntunnel"), HeadReader::Step::Complete);
  EXPECT_EQ(reader.head(), "CONNECT a:1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reader.rest(), "tunnel");
}

TEST(HeadReader, ClosedBeforeHead) {
  HeadReader reader(kProxyHeadLimit);
  ASSERT_TRUE(reader.put("GET"));
  // An empty read stands for the client closing its side. The three bytes already held don't
  // change the error.
  auto r = reader.put("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "本地代理：客户端未发送请求头就关闭了连接");
}

TEST(HeadReader, LimitCountsEveryByteRead) {
  // A head ending exactly at the limit is accepted.
  {
    HeadReader reader(kProxyHeadLimit);
    std::string head =
        "GET http://a/ HTTP/1.1\r\nX: " + std::string(kProxyHeadLimit - 27 - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(head.size(), kProxyHeadLimit);
    Result<HeadReader::Step> step = HeadReader::Step::NeedMore;
    // The head goes in by the chunk size used for reads. substr shortens the last piece by itself
    // if fewer bytes remain.
    for (std::size_t i = 0; i < head.size(); i += kHeadReadChunk) {
      step = reader.put(std::string_view(head).substr(i, kHeadReadChunk));
      ASSERT_TRUE(step);
    }
    EXPECT_EQ(*step, HeadReader::Step::Complete);
  }
  // One byte behind it in the same read passes the limit.
  {
    HeadReader reader(kProxyHeadLimit);
    // 65532 bytes are held, and the next read brings five, making 65537. The head itself would end
    // at the limit, but the limit counts what was read, so the extra byte fails it.
    ASSERT_TRUE(reader.put(std::string(kProxyHeadLimit - 4, 'x')));
    auto r = reader.put("\r\n\r\nb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "本地代理：HTTP 请求头超过 65536 字节");
  }
}

}  // namespace
}  // namespace zul

#include "src/proxy/outlet_reply.h"

namespace zul {
namespace {

// The CONNECT reply reads the same whatever the reads' sizes; the SOCKS5 reply asks for exactly
// the parts its address type implies.
TEST(OutletReplies, ReadsAtEverySplit) {
  // The head takes 27 bytes and EARLY five. With a cut of 10 the third read ends at byte 30, so
  // early holds "EAR". With a cut of 1 it is empty, and with 32 it is the whole word.
  const std::string reply = "HTTP/1.1 200 OK\r\nVia: x\r\n\r\nEARLY";
  for (std::size_t cut = 1; cut <= reply.size(); ++cut) {
    ConnectReplyReader r;
    Result<ConnectReplyReader::Step> step = ConnectReplyReader::Step::NeedMore;
    // Feeding stops at Complete. Later bytes are left unread, as they would be on a socket, which
    // is why early may hold just part of the word.
    for (std::size_t i = 0; i < reply.size() && *step != ConnectReplyReader::Step::Complete;
         i += cut) {
      step = r.put(std::string_view(reply).substr(i, cut));
      ASSERT_TRUE(step) << cut;
    }
    ASSERT_EQ(*step, ConnectReplyReader::Step::Complete) << cut;
    EXPECT_FALSE(r.refusal()) << cut;
    // Whatever followed the head in the read that completed it.
    EXPECT_EQ(std::string("EARLY").substr(0, r.early().size()), r.early()) << cut;
  }
  ConnectReplyReader refused;
  // A refusal is not a read error: put succeeds because the head is whole, and the status line is
  // then available from refusal.
  ASSERT_TRUE(refused.put("HTTP/1.1 403 Forbidden\r\n\r\n"));
  EXPECT_EQ(refused.refusal(), "HTTP/1.1 403 Forbidden");
  ConnectReplyReader endless;
  // One byte over the limit without a blank line must fail, or an outlet could make the buffer
  // grow without end.
  EXPECT_FALSE(endless.put(std::string(kConnectReplyLimit + 1, 'x')));

  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;  // empty: a whole reply
  };
  // The whole replies are 10, 10 and 22 bytes long. The name's own length byte, 3, decides how
  // much follows it. The two bad heads stop after four bytes, since they must fail before an
  // address is asked for.
  const Case cases[] = {
      {{5, 0, 0, 1, 127, 0, 0, 1, 0, 80}, ""},
      {{5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}, ""},
      {{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, ""},
      {{5, 5, 0, 1}, "代理出口：拒绝 SOCKS5 CONNECT，错误码 0x05"},
      {{5, 0, 0, 9}, "代理出口：返回了无效的 SOCKS5 地址类型 9"},
  };
  for (const auto& c : cases) {
    Socks5ReplyReader r;
    std::size_t at = 0;
    std::string error;
    // The reader says how many bytes it needs next and is given exactly that many. The loop ends
    // when it wants none or the row has too few left, so a wrong count can't read past the vector.
    while (r.wanted() != 0 && at + r.wanted() <= c.bytes.size()) {
      std::size_t n = r.wanted();
      if (auto p = r.put(c.bytes.data() + at, n); !p) {
        error = p.error().message();
        break;
      }
      at += n;
    }
    EXPECT_EQ(error, c.error);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(r.part(), Socks5ReplyReader::Part::Done);
      // Having used up the row shows that the reader asked for neither fewer bytes than the reply
      // holds nor more. Bytes read beyond it would be lost to the target's stream.
      EXPECT_EQ(at, c.bytes.size());
    }
  }
  // Method 0 means no authentication, the one accepted here. Method 2 asks for a user name and
  // password and is reported with both bytes in hex.
  const std::uint8_t ok[2] = {5, 0}, auth[2] = {5, 2};
  EXPECT_TRUE(check_socks5_method_reply(ok));
  EXPECT_EQ(check_socks5_method_reply(auth).error().message(),
            "代理出口：SOCKS5 认证响应不支持：[05, 02]");
}

}  // namespace
}  // namespace zul
