/*
 * Checks that an outlet passes connections on by asking it, in its own protocol, for port 443 of a
 * test host. test_proxy_outlet finds the outlet by id, probe_outlet runs the coroutine on the
 * shared runtime and blocks for the answer, and probe connects and picks the exchange. A Probe
 * without a value means success and one with a value holds the failure text, so each step can hand
 * its message straight up.
 */
#include "src/proxy/outlet_test.h"

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "src/config/json_text.h"
#include "src/core/runtime.h"
#include "src/core/runtime_state.h"
#include "src/proxy/net.h"
#include "src/proxy/outlet.h"

namespace zul {
namespace {

using Probe = std::optional<std::string>;

asio::awaitable<Probe> write_step(tcp::socket& s, const std::string& bytes,
                                  std::chrono::milliseconds limit, const char* timeout,
                                  const char* failure) {
  auto [ec, n] = co_await within(asio::async_write(s, asio::buffer(bytes), kAwait), limit);
  if (ec == asio::error::timed_out) co_return timeout;
  if (ec) co_return failure;
  co_return std::nullopt;
}

asio::awaitable<Probe> read_exact_step(tcp::socket& s, std::string& out, std::size_t n,
                                       std::chrono::milliseconds limit, const char* timeout,
                                       const char* failure) {
  // The string is sized first because async_read fills exactly the buffer it is given.
  out.assign(n, '\0');
  auto [ec, got] = co_await within(asio::async_read(s, asio::buffer(out), kAwait), limit);
  if (ec == asio::error::timed_out) co_return timeout;
  if (ec) co_return failure;
  co_return std::nullopt;
}

const std::uint8_t* u8(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

asio::awaitable<Probe> probe_http_outlet(tcp::socket& s, const OutletProbeOptions& o) {
  std::string target = o.test_host + ":443";
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (auto e = co_await write_step(s, request, o.step_limit, "代理出口测试：写入 HTTP 测试请求超时",
                                   "代理出口测试：写入 HTTP 测试请求失败")) {
    co_return e;
  }
  char buf[128];
  auto [ec, n] = co_await within(s.async_read_some(asio::buffer(buf), kAwait), o.step_limit);
  if (ec == asio::error::timed_out) co_return "代理出口测试：读取 HTTP 测试响应超时";
  if (ec && ec != asio::error::eof) co_return "代理出口测试：读取 HTTP 测试响应失败";
  // An end of stream counts as an empty answer, so it is reported as an abnormal response and not
  // as a read failure.
  std::string text = json_text::utf8_lossy(std::string_view(buf, ec ? 0 : n));
  // Twelve is the length of "HTTP/1.1 200", the shortest text that can match.
  if (text.size() >= 12 &&
      (text.rfind("HTTP/1.1 200", 0) == 0 || text.rfind("HTTP/1.0 200", 0) == 0)) {
    co_return std::nullopt;
  }
  co_return "代理出口测试：HTTP 出口返回异常响应：" + json_text::trim_unicode(text);
}

asio::awaitable<Probe> probe_socks5_outlet(tcp::socket& s, const OutletProbeOptions& o) {
  // The explicit length is needed because the last byte is zero and would otherwise end the string
  // early.
  if (auto e = co_await write_step(s, std::string("\x05\x01\x00", 3), o.step_limit,
                                   "代理出口测试：写入 SOCKS5 握手超时",
                                   "代理出口测试：写入 SOCKS5 握手失败")) {
    co_return e;
  }
  std::string method;
  if (auto e = co_await read_exact_step(s, method, 2, o.step_limit,
                                        "代理出口测试：读取 SOCKS5 认证响应超时",
                                        "代理出口测试：读取 SOCKS5 认证响应失败")) {
    co_return e;
  }
  if (method != std::string("\x05\x00", 2)) {
    co_return "代理出口测试：SOCKS5 认证响应异常：" + hex_byte_list(u8(method), 2);
  }
  // The host length must fit the single byte written below.
  if (o.test_host.size() > 255) co_return "代理出口测试：写入 SOCKS5 连接请求失败";
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(o.test_host.size());
  request += o.test_host;
  request += std::string("\x01\xBB", 2);
  if (auto e =
          co_await write_step(s, request, o.step_limit, "代理出口测试：写入 SOCKS5 连接请求超时",
                              "代理出口测试：写入 SOCKS5 连接请求失败")) {
    co_return e;
  }
  std::string reply;
  // Ten bytes make up a reply with an IPv4 bound address: 4 of head, 4 of address and 2 of port.
  // Only the first two decide the result; the others appear just in the error text.
  if (auto e = co_await read_exact_step(s, reply, 10, o.step_limit,
                                        "代理出口测试：读取 SOCKS5 连接响应超时",
                                        "代理出口测试：读取 SOCKS5 连接响应失败")) {
    co_return e;
  }
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    co_return "代理出口测试：SOCKS5 连接响应异常：" + hex_byte_list(u8(reply), 10);
  }
  co_return std::nullopt;
}

asio::awaitable<Probe> probe(ProxyOutlet outlet, OutletProbeOptions o) {
  tcp::socket s(co_await asio::this_coro::executor);
  // The host is trimmed as the local proxy trims it, so the test reaches what the proxy would.
  std::string address = json_text::trim_unicode(outlet.host) + ":" + std::to_string(outlet.port);
  error_code ec = co_await connect_within(s, address, o.step_limit);
  if (ec == asio::error::timed_out) co_return "代理出口测试：连接超时";
  if (ec) co_return "代理出口测试：无法连接代理出口 " + address;
  // The protocol is looked at after connecting, so an unreachable outlet with an unknown protocol
  // reports the connection failure.
  std::string word = json_text::ascii_lower(json_text::trim_unicode(outlet.protocol));
  Probe r;
  if (word == "http" || word == "mixed") {
    r = co_await probe_http_outlet(s, o);
  } else if (word == "socks5") {
    r = co_await probe_socks5_outlet(s, o);
  } else {
    r = "代理出口测试：不支持的出口协议：" + word;
  }
  s.close(ec);
  co_return r;
}

}  // namespace

OutletProbeOptions outlet_probe_options_from_env() {
  OutletProbeOptions o;
  // A variable that is set but empty leaves the default host in place.
  if (const char* h = std::getenv("ZUL_OUTLET_TEST_HOST"); h && *h) o.test_host = h;
  return o;
}

// Blocks the calling thread until the probe ends. Called from the runtime's only io thread, it
// would wait for work that this thread has to run.
std::optional<std::string> probe_outlet(const ProxyOutlet& outlet, const OutletProbeOptions& o) {
  std::promise<Probe> done;
  asio::co_spawn(
      asio::make_strand(Runtime::get().io()),
      [&]() -> asio::awaitable<void> { done.set_value(co_await probe(outlet, o)); },
      asio::detached);
  return done.get_future().get();
}

OutletTestResult test_proxy_outlet(const AppRuntimeState& runtime, const std::string& outlet_id,
                                   const OutletProbeOptions& options) {
  OutletTestResult result;
  // The outlets are derived afresh from the runtime state, so an id whose service has left the
  // catalogue fails without any network traffic.
  for (const auto& o : online_proxy_outlets(runtime.published_services)) {
    if (o.id == outlet_id) {
      result.outlet = o;
      break;
    }
  }
  if (!result.outlet) {
    result.error = "代理出口测试：选择的代理出口不在线，请刷新出口后重试";
    return result;
  }
  result.error = probe_outlet(*result.outlet, options);
  result.success = !result.error;
  return result;
}

}  // namespace zul
