/*
 * Turns published catalogue items into proxy outlets and opens a TCP connection through one of
 * them to a target. An item becomes a ProxyOutlet, whose protocol, host and port become an
 * OutletUpstream; connect_outlet dials that address and runs the HTTP CONNECT or SOCKS5 exchange
 * on the socket. On success the caller receives a socket standing at the target's byte stream,
 * plus target bytes that were read along with the outlet's reply. Failures travel back as result
 * values carrying a message.
 */
#include "src/proxy/outlet.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "src/config/json_text.h"
#include "src/proxy/request_head.h"

namespace zul {

using namespace asio::experimental::awaitable_operators;

std::optional<ProxyOutlet> build_proxy_outlet(const PublishedServiceCatalogItem& item) {
  if (!item.proxy) return std::nullopt;
  const auto& p = *item.proxy;
  // The trimmed host is only tested here. The published text is stored as it is, so
  // build_outlet_upstream trims it again before it is dialled.
  if (!p.tcp || json_text::trim_unicode(p.host).empty() || p.port == 0) return std::nullopt;
  ProxyOutlet o;
  // Server, device and service together tell apart the same service on two devices, as in
  // "s1|nas|web" and "s1|pc|web". The proxy manager compares this text with the saved outlet id,
  // so a change of form would orphan saved choices.
  o.id = item.server_id + "|" + item.publisher_device_name + "|" + item.service_id;
  o.server_id = item.server_id;
  o.server_name = item.server_name;
  o.publisher_device_name = item.publisher_device_name;
  o.publisher_zul_ip = item.publisher_zul_ip;
  o.service_id = item.service_id;
  o.service_name = item.service_name;
  o.endpoint = !item.endpoints.empty() ? item.endpoints.front()
                                       : p.protocol + "://" + p.host + ":" + std::to_string(p.port);
  o.protocol = p.protocol;
  o.host = p.host;
  o.port = p.port;
  o.tcp = true;
  o.udp = p.udp;
  o.updated_at = item.updated_at;
  return o;
}

std::vector<ProxyOutlet> online_proxy_outlets(
    const std::vector<PublishedServiceCatalogItem>& items) {
  std::vector<ProxyOutlet> out;
  for (const auto& item : items) {
    if (auto o = build_proxy_outlet(item)) out.push_back(std::move(*o));
  }
  return out;
}

// Trimming and lower-casing come first, so " SOCKS5 " is accepted. A "mixed" outlet is spoken to
// with HTTP CONNECT.
Result<OutletUpstream> build_outlet_upstream(const ProxyOutlet& outlet) {
  std::string word = json_text::ascii_lower(json_text::trim_unicode(outlet.protocol));
  OutletUpstream up;
  if (word == "http" || word == "mixed") {
    up.kind = OutletKind::HttpConnect;
  } else if (word == "socks5") {
    up.kind = OutletKind::Socks5;
  } else {
    return fail("代理出口：不支持的协议：" + word);
  }
  std::string host = json_text::trim_unicode(outlet.host);
  if (host.empty() || outlet.port == 0) return fail("代理出口：主机或端口为空");
  // An IPv6 host gets no brackets, so only the last colon separates the port: "::1" with 1080
  // becomes "::1:1080".
  up.address = host + ":" + std::to_string(outlet.port);
  return up;
}

Result<TargetHostPort> parse_target_host_port(const std::string& target) {
  TargetHostPort out;
  std::string port_text;
  if (!target.empty() && target.front() == '[') {
    auto close = target.find(']');
    if (close == std::string::npos) return fail("本地代理：目标地址格式无效：" + target);
    out.host = target.substr(1, close - 1);
    // For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port text starts at index 6. Anything but a colon right after the bracket counts as
    // a missing port.
    if (close + 1 >= target.size() || target[close + 1] != ':') {
      return fail("本地代理：目标缺少端口：" + target);
    }
    port_text = target.substr(close + 2);
  } else {
    // Splitting at the last colon lets an unbracketed "::1:443" give host "::1" and port 443.
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return fail("本地代理：目标缺少端口：" + target);
    out.host = target.substr(0, colon);
    port_text = target.substr(colon + 1);
  }
  std::string_view digits = port_text;
  // One leading plus is accepted: "+443" reads as 443, while "++443" and a lone "+" fail.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow and the check
  // after the loop catches 65536 and above. Leading zeros count as digits, so "000443" is refused.
  bool ok = !digits.empty() && digits.size() <= 5;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > 65535) {
    return fail(
        Error("invalid digit found in string").context("本地代理：目标端口无效：" + target));
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

// Builds the whole request in one buffer. "example.com:443" gives 05 01 00 03 0b, the 11 name
// bytes, then 01 bb.
Result<std::vector<std::uint8_t>> socks5_connect_request(const std::string& target) {
  auto hp = parse_target_host_port(target);
  if (!hp) return fail(std::move(hp.error()));
  std::vector<std::uint8_t> req{0x05, 0x01, 0x00};
  // Address literals are tried first and sent in binary; any other host goes out as a name, which
  // leaves its resolution to the outlet.
  if (auto v4 = parse_ipv4_literal(hp->host)) {
    req.push_back(0x01);
    req.insert(req.end(), v4->begin(), v4->end());
  } else if (auto v6 = parse_ipv6_literal(hp->host)) {
    req.push_back(0x04);
    req.insert(req.end(), v6->begin(), v6->end());
  } else {
    // The length travels in a single byte, so 256 would wrap to 0 and corrupt the request.
    if (hp->host.size() > 255) return fail("代理出口：目标域名过长：" + hp->host);
    req.push_back(0x03);
    req.push_back(static_cast<std::uint8_t>(hp->host.size()));
    req.insert(req.end(), hp->host.begin(), hp->host.end());
  }
  req.push_back(static_cast<std::uint8_t>(hp->port >> 8));
  req.push_back(static_cast<std::uint8_t>(hp->port & 0xFF));
  return req;
}

namespace {

// An early end of stream is an unexpected end: the outlet went away mid-reply.
error_code read_error(const error_code& ec) {
  return ec == asio::error::eof ? error_code(asio::error::eof) : ec;
}

}  // namespace

asio::awaitable<NetResult<std::string>> http_connect_handshake(tcp::socket& s,
                                                               const std::string& target) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), kAwait);
  if (wec || wn == 0) {
    co_return net_fail("代理出口：写入 HTTP CONNECT 请求失败",
                       wec ? wec : error_code(asio::error::broken_pipe));
  }
  // A read may carry the end of the head together with the target's first bytes. The reader keeps
  // everything it is given, which is how early() can return those bytes instead of losing them.
  ConnectReplyReader reader;
  while (true) {
    char piece[256];
    auto [rec, n] = co_await s.async_read_some(asio::buffer(piece), kAwait);
    if (rec == asio::error::eof || (!rec && n == 0)) {
      co_return net_fail("代理出口：HTTP CONNECT 前连接已关闭");
    }
    if (rec) co_return net_fail("代理出口：读取 HTTP CONNECT 响应失败", rec);
    auto step = reader.put(std::string_view(piece, n));
    if (!step) co_return wexo::fail(NetError{std::move(step.error()), {}});
    // The loop is left for the checks below only on Complete, because refusal() and early() both
    // rely on the end of the head having been found.
    if (*step == ConnectReplyReader::Step::Complete) break;
  }
  if (auto line = reader.refusal())
    co_return net_fail("代理出口：拒绝连接 " + target + "：" + *line);
  co_return reader.early();
}

asio::awaitable<NetStatus> socks5_connect_handshake(tcp::socket& s, const std::string& target) {
  auto request = socks5_connect_request(target);
  // The message prefix tells two errors apart. A malformed target stops here before a byte is
  // sent, while an overlong name is held back until the outlet has accepted the greeting.
  // Rewording either message can change that order.
  if (!request && request.error().message().rfind("本地代理", 0) == 0) {
    co_return wexo::fail(NetError{std::move(request.error()), {}});
  }
  static const std::uint8_t greeting[3] = {0x05, 0x01, 0x00};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(greeting), kAwait); ec) {
    co_return net_fail("代理出口：写入 SOCKS5 握手失败", ec);
  }
  std::uint8_t method[2];
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(method), kAwait); ec) {
    co_return net_fail("代理出口：读取 SOCKS5 认证响应失败", read_error(ec));
  }
  if (auto m = check_socks5_method_reply(method); !m) {
    co_return wexo::fail(NetError{std::move(m.error()), {}});
  }
  if (!request) co_return wexo::fail(NetError{std::move(request.error()), {}});
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(*request), kAwait); ec) {
    co_return net_fail("代理出口：写入 SOCKS5 CONNECT 请求失败", ec);
  }
  Socks5ReplyReader reader;
  std::vector<std::uint8_t> piece;
  // Reading exactly wanted() bytes leaves the target's first bytes in the socket, so this exchange
  // has none to hand back. An IPv4 reply takes reads of 4 and 6 bytes.
  while (reader.wanted() != 0) {
    piece.resize(reader.wanted());
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(piece), kAwait); ec) {
      // The reader has not advanced yet, so part() still names the piece that failed to arrive.
      const char* what = reader.part() == Socks5ReplyReader::Part::Head
                             ? "代理出口：读取 SOCKS5 CONNECT 响应失败"
                         : reader.part() == Socks5ReplyReader::Part::NameLength
                             ? "代理出口：读取 SOCKS5 绑定域名长度失败"
                             : "代理出口：读取 SOCKS5 绑定地址失败";
      co_return net_fail(what, read_error(ec));
    }
    if (auto r = reader.put(piece.data(), piece.size()); !r) {
      co_return wexo::fail(NetError{std::move(r.error()), {}});
    }
  }
  co_return NetStatus{};
}

// The upstream and target are taken by value so that they live in the coroutine frame; the
// handshakes hold references to them across suspensions.
asio::awaitable<NetResult<OutletConnection>> connect_outlet(
    OutletUpstream upstream, std::string target,
    std::chrono::steady_clock::duration exchange_limit) {
  auto ex = co_await asio::this_coro::executor;
  OutletConnection conn{tcp::socket(ex), {}};
  error_code ec = co_await connect_within(conn.socket, upstream.address, kOutletConnectLimit);
  if (ec == asio::error::timed_out) {
    co_return net_fail("代理出口：连接 " + upstream.address + " 超时");
  }
  if (ec) co_return net_fail("代理出口：无法连接 " + upstream.address, ec);
  conn.socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return net_fail("代理出口：无法设置 TCP_NODELAY", ec);

  // An outlet that accepts and then says nothing must not hold the client for ever.
  asio::steady_timer timer(ex, exchange_limit);
  NetStatus outcome;
  if (upstream.kind == OutletKind::HttpConnect) {
    // Whichever side finishes first cancels the other, and index 1 means the timer won. A refusal
    // comes back as a value, not an exception, so it also ends the race at once.
    auto r = co_await (http_connect_handshake(conn.socket, target) || timer.async_wait(kAwait));
    if (r.index() == 1) {
      outcome = net_fail("代理出口：与 " + upstream.address + " 交换超时");
    } else if (auto& got = std::get<0>(r); !got) {
      outcome = wexo::fail(std::move(got.error()));
    } else {
      conn.early = std::move(*got);
    }
  } else {
    auto r = co_await (socks5_connect_handshake(conn.socket, target) || timer.async_wait(kAwait));
    if (r.index() == 1) {
      outcome = net_fail("代理出口：与 " + upstream.address + " 交换超时");
    } else {
      outcome = std::move(std::get<0>(r));
    }
  }
  if (!outcome) {
    conn.socket.close(ec);
    co_return wexo::fail(std::move(outcome.error()));
  }
  co_return std::move(conn);
}

}  // namespace zul
