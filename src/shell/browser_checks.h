// The browser transport's admission rules, kept apart from the sockets so they can be tested:
// loopback addresses only, the Host header must name the listen address (no DNS rebinding), an
// Origin header must be the transport's own, and the page and the bridge carry the run's token in
// their query. The token never travels in a cookie: browsers send cookies to every port of a
// host, so any other local web server the user visits would receive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace zul::shell {

struct ListenAddress {
  std::string host;  // dotted IPv4, always in 127.0.0.0/8
  std::uint16_t port = 0;
};

// "127.0.0.1:PORT" (PORT 0 lets the system choose); anything off loopback is refused.
Result<ListenAddress> parse_listen_address(std::string_view text);

struct Admission {
  std::string host;    // "127.0.0.1:PORT", the only Host accepted
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string token;
};

enum class RequestKind {
  Page,    // the page shell: needs the token in the query
  Asset,   // files the page loads: not secret, admitted by Host and Origin alone
  Bridge,  // the WebSocket: needs the token in the query
};

enum class Verdict { Allowed, WrongHost, ForeignOrigin, MissingToken };

struct RequestFacts {
  std::string_view target;  // path and query
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> cookie;  // never admits anything
};

Verdict admit(const Admission& rules, RequestKind kind, const RequestFacts& request);

// The value of a query parameter (no percent-decoding: the values we read are plain).
std::optional<std::string_view> query_param(std::string_view target, std::string_view key);
// The path part of a request target.
std::string_view target_path(std::string_view target);

// 32 random bytes as hex.
std::string random_token();

}  // namespace zul::shell
