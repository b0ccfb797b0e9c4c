// The local proxy's request heads: collecting a head from a client's reads, and parsing it into
// where the client wants to go. Pure: no socket is touched here, so the parsers can be fuzzed.
//
// A head is everything up to and including the first CR LF CR LF; bytes behind it are the start
// of the request body or tunnel data and belong to the caller.
//
// Accepted requests:
//   CONNECT host:port HTTP/1.x            a tunnel (default port 443)
//   METHOD http://host[:port]/path VER    forwarded with the request line in origin form
// Everything else fails like a malformed head. An origin-form request (GET /x with a Host line) is
// refused because a web page could make a browser send one to this port (DNS rebinding) and relay
// through the outlet; an absolute https:// target would go out as clear text to port 443.
//
// Targets are a DNS name or an IP literal and a port 1-65535, written back in one normal form, so
// no client can add lines to the request the outlet receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace zul {

inline constexpr std::size_t kHeadFirstCapacity = 2048;
inline constexpr std::size_t kHeadReadChunk = 1024;
inline constexpr std::size_t kProxyHeadLimit = 65536;
inline constexpr std::size_t kPacHeadLimit = 8192;

struct ProxyRequest {
  std::string target;  // host:port; an IPv6 host in brackets
  bool is_connect = false;
  std::string forwarded_head;  // empty for CONNECT
};

// Collects the bytes of one head. Every byte read counts against the limit, including bytes that
// follow the end of the head within the same read.
class HeadReader {
 public:
  enum class Step { NeedMore, Complete };
  explicit HeadReader(std::size_t limit);
  // One read's bytes; an empty piece means the client closed its side.
  Result<Step> put(std::string_view piece);
  const std::string& bytes() const { return buffer_; }
  // Once complete: the head, and what came behind it.
  std::string_view head() const;
  std::string_view rest() const;

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t end_ = std::string::npos;  // one past the head's CR LF CR LF
};

Result<ProxyRequest> parse_http_proxy_request(std::string_view head);
// The normal host:port text of a request target or Host value.
Result<std::string> parse_authority(std::string_view text, std::uint16_t default_port);

// Address literals, as the SOCKS5 request needs their bytes.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_literal(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(std::string_view text);
// Letters, digits, hyphens and underscores in dot-separated labels of 1-63 bytes, 253 in all
// (one trailing dot allowed).
bool is_dns_name(std::string_view text);
bool is_valid_utf8(std::string_view text);
// ASCII white space only: anything else is no part of a valid host and fails on its own.
std::string_view trim_ascii(std::string_view text);

}  // namespace zul
