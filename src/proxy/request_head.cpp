/*
 * Turns the bytes a client sends into a checked destination and, for plain HTTP, a rewritten head
 * to pass on. HeadReader gathers reads until the blank line that ends a head.
 * parse_http_proxy_request then splits the request line and gives its address part to
 * parse_authority, which relies on the IPv4, IPv6 and DNS-name checks. Failures come back as a
 * Result with a message, and the only state kept between calls is inside a HeadReader.
 */
#include "src/proxy/request_head.h"

#include <vector>

namespace zul {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Spelled out by character: std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The views point into `line`, so its text must outlive the result. Runs of white space give no
// empty fields: " a  b " yields "a" and "b".
std::vector<std::string_view> split_ascii_whitespace(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Folds A-Z only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal port, optionally with a leading "+"; 0 is no port a connection can use.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The length cap comes before the arithmetic: five digits reach at most 99999, so `value` cannot
  // overflow. A lone "+" is empty by now and fails here too.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Returns -1 for anything but a hex digit, so callers can use it as a test as well as a value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 is left out because parse_authority has to tell its colons from the port separator first.
bool is_host(std::string_view host) {
  return parse_ipv4_literal(host) || is_dns_name(host);
}

// Brackets keep an IPv6 host's colons apart from the port: "::1" and 443 give "[::1]:443".
std::string join_host_port(std::string_view host, std::uint16_t port, bool bracket) {
  std::string out;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The lead byte gives the sequence length and the top bits, and each continuation byte adds six
// more. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC, the euro sign.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead byte, and by 0xF8 and above.
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_literal(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    // Three digits at most keep `value` under 1000. A fourth digit stays unread and fails as a
    // missing dot or as leftover text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // No empty parts, no leading zeros (they read as octal elsewhere), no value past 255.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

// Groups before "::" collect in `head` and those after it in `tail`; the tail is then aligned to
// the end, so the zeros between them stand for the gap.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(std::string_view text) {
  // 45 is the longest form: six groups of four digits with their colons (30) and a full IPv4
  // address (15).
  if (text.size() < 2 || text.size() > 45) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::array<std::uint16_t, 8> head{}, tail{};
  std::size_t n_head = 0, n_tail = 0;
  bool gap = false;
  std::size_t i = 0;
  // A leading "::" is consumed here because each pass of the loop must begin with a group.
  if (text.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  } else if (text.front() == ':') {
    return std::nullopt;
  }
  bool v4_tail = false;
  std::array<std::uint8_t, 4> v4{};
  while (i < text.size()) {
    std::size_t start = i;
    unsigned value = 0;
    // Four digits at most, so `value` fits the 16-bit group; a fifth digit fails the colon check
    // below.
    while (i < text.size() && hex_value(text[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hex_value(text[i]));
      ++i;
    }
    // The part before the dot was just read as hex, so the IPv4 parser starts over at `start`, not
    // at `i`.
    if (i < text.size() && text[i] == '.') {
      // An embedded IPv4 address ends the text and takes two groups.
      auto tail4 = parse_ipv4_literal(text.substr(start));
      if (!tail4) return std::nullopt;
      v4 = *tail4;
      v4_tail = true;
      i = text.size();
      break;
    }
    // No digit was read: a foreign character, or a third colon as in ":::1".
    if (i == start) return std::nullopt;
    if (gap) {
      if (n_tail >= 8) return std::nullopt;
      tail[n_tail++] = static_cast<std::uint16_t>(value);
    } else {
      if (n_head >= 8) return std::nullopt;
      head[n_head++] = static_cast<std::uint16_t>(value);
    }
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      // With a second "::" nobody could tell how many zero groups each one stands for.
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  std::size_t groups = n_head + n_tail + (v4_tail ? 2 : 0);
  // "::" must replace at least one group, hence at most seven written ones; without it all eight
  // are needed.
  if (gap ? groups > 7 : groups != 8) return std::nullopt;
  std::array<std::uint16_t, 8> all{};
  for (std::size_t k = 0; k < n_head; ++k) all[k] = head[k];
  std::size_t tail_groups = n_tail + (v4_tail ? 2 : 0);
  std::size_t at = 8 - tail_groups;
  for (std::size_t k = 0; k < n_tail; ++k) all[at + k] = tail[k];
  for (std::size_t k = 0; k < 8; ++k) {
    // Network byte order, high byte first.
    out[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xFF);
  }
  if (v4_tail) {
    for (std::size_t k = 0; k < 4; ++k) out[12 + k] = v4[k];
  }
  return out;
}

bool is_dns_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Zero here means that a dot still ends the text after one was removed, as in "a..".
  return label > 0;
}

HeadReader::HeadReader(std::size_t limit) : limit_(limit) {
  buffer_.reserve(kHeadFirstCapacity);
}

Result<HeadReader::Step> HeadReader::put(std::string_view piece) {
  // Fails even when part of a head is already buffered, since the rest can no longer arrive.
  if (piece.empty()) return fail("本地代理：客户端未发送请求头就关闭了连接");
  // The end mark may be split between two reads, so the search steps back three bytes. Four are
  // not needed, because a whole mark would have been found by the previous call. With 100 bytes
  // buffered, it starts at 97.
  std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.append(piece);
  if (buffer_.size() > limit_) {
    return fail("本地代理：HTTP 请求头超过 " + std::to_string(limit_) + " 字节");
  }
  auto at = buffer_.find(kHeadEnd, from);
  if (at == std::string::npos) return Step::NeedMore;
  end_ = at + kHeadEnd.size();
  return Step::Complete;
}

// Without the guard an unfinished head would be returned as if it were whole. The view points into
// the buffer, so a later put can invalidate it.
std::string_view HeadReader::head() const {
  if (end_ == std::string::npos) return {};
  return std::string_view(buffer_).substr(0, end_);
}

std::string_view HeadReader::rest() const {
  // Before completion `end_` is npos, and substr would throw.
  if (end_ == std::string::npos) return {};
  return std::string_view(buffer_).substr(end_);
}

// Three shapes are told apart: brackets mean IPv6 with an optional port, exactly one colon means
// host and port, and several colons mean bare IPv6, which cannot carry a port. A default port of 0
// makes an explicit port mandatory.
Result<std::string> parse_authority(std::string_view text, std::uint16_t default_port) {
  std::string_view t = trim_ascii(text);
  std::string whole(t);
  if (t.empty()) return fail("本地代理：目标主机为空");
  if (t.front() == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos) return fail("本地代理：IPv6 目标格式无效：" + whole);
    std::string_view inner = t.substr(1, close - 1);
    std::uint16_t port = default_port;
    // Only ":port" may follow the bracket; "[::1]80" is refused.
    if (close + 1 != t.size()) {
      auto p = t[close + 1] == ':' ? parse_port(t.substr(close + 2)) : std::nullopt;
      if (!p) return fail("本地代理：IPv6 目标端口无效：" + whole);
      port = *p;
    }
    if (!parse_ipv6_literal(inner)) return fail("本地代理：IPv6 目标格式无效：" + whole);
    if (port == 0) return fail("本地代理：目标端口无效：" + whole);
    return join_host_port(inner, port, true);
  }
  auto colon = t.find(':');
  if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
    std::string_view host = t.substr(0, colon);
    auto port = parse_port(t.substr(colon + 1));
    if (!port) return fail("本地代理：目标端口无效：" + whole);
    if (!is_host(host)) return fail("本地代理：目标主机无效：" + whole);
    return join_host_port(host, *port, false);
  }
  if (colon != std::string_view::npos) {
    if (!parse_ipv6_literal(t)) return fail("本地代理：目标主机无效：" + whole);
    if (default_port == 0) return fail("本地代理：目标端口无效：" + whole);
    return join_host_port(t, default_port, true);
  }
  if (!is_host(t)) return fail("本地代理：目标主机无效：" + whole);
  if (default_port == 0) return fail("本地代理：目标端口无效：" + whole);
  return join_host_port(t, default_port, false);
}

Result<ProxyRequest> parse_http_proxy_request(std::string_view head) {
  if (!is_valid_utf8(head)) return fail("本地代理：HTTP 代理请求头不是 UTF-8");
  auto line_end = head.find("\r\n");
  // Without a line end `line_end` is npos, and the whole text counts as the request line.
  std::string_view line = head.substr(0, line_end);
  auto fields = split_ascii_whitespace(line);
  if (fields.empty()) return fail("本地代理：HTTP 代理请求缺少方法");
  if (fields.size() < 2) return fail("本地代理：HTTP 代理请求缺少目标地址");
  if (fields.size() < 3) return fail("本地代理：HTTP 代理请求缺少协议版本");
  std::string_view method = fields[0], target = fields[1], version = fields[2];

  ProxyRequest request;
  // A tunnel returns early with no forwarded head, as nothing of the CONNECT request is passed on
  // in it.
  if (iequals(method, "CONNECT")) {
    auto t = parse_authority(target, 443);
    if (!t) return fail(std::move(t.error()));
    request.target = std::move(*t);
    request.is_connect = true;
    return request;
  }
  constexpr std::string_view kHttp = "http://";
  if (target.substr(0, kHttp.size()) != kHttp) {
    return fail("本地代理：只转发 CONNECT 请求和 http:// 绝对地址请求");
  }
  std::string_view after = target.substr(kHttp.size());
  auto slash = after.find('/');
  std::string_view authority = after.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : after.substr(slash);
  auto t = parse_authority(authority, 80);
  if (!t) return fail(std::move(t.error()));
  request.target = std::move(*t);
  request.forwarded_head.reserve(head.size());
  request.forwarded_head.append(method).append(" ").append(path).append(" ").append(version);
  request.forwarded_head.append("\r\n");
  // The remaining header lines and the closing blank line are copied unchanged; the 2 skips the
  // line end already written above.
  if (line_end != std::string_view::npos) request.forwarded_head.append(head.substr(line_end + 2));
  return request;
}

}  // namespace zul
