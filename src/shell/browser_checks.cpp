/*
 * Parses the listen address, makes the token and judges each request from its Host, Origin and
 * query. admit takes the raw request target and finds the token through query_param, so callers
 * need not split the target first. The functions share no state, and the views that target_path
 * and query_param return point into the caller's text, which must outlive them.
 */
#include "src/shell/browser_checks.h"

#include <arpa/inet.h>

#include <charconv>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace zul::shell {
namespace {

bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; equal sizes come first because it
  // reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("监听地址应为 127.0.0.1:端口");
  std::string host(text.substr(0, colon));
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "80x" yields 80 and is refused because end falls
  // short of the text's end.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("监听端口无效：" + std::string(port_text));
  }
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return fail("监听地址无效：" + host);
  if ((ntohl(addr.s_addr) >> 24) != 127) return fail("浏览器界面只能监听本机回环地址：" + host);
  return ListenAddress{host, static_cast<std::uint16_t>(port)};
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

std::optional<std::string_view> query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Without '=' eq is npos and the whole pair is the key, so "a=1&token" gives an empty value,
    // not nullopt. The first match wins.
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Verdict admit(const Admission& rules, RequestKind kind, const RequestFacts& request) {
  if (!request.host || *request.host != rules.host) return Verdict::WrongHost;
  if (request.origin && *request.origin != rules.origin) return Verdict::ForeignOrigin;
  if (kind == RequestKind::Asset) return Verdict::Allowed;
  auto token = query_param(request.target, "token");
  if (token && same_secret(*token, rules.token)) return Verdict::Allowed;
  return Verdict::MissingToken;
}

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no safe token without randomness
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace zul::shell
