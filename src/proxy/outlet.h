// Proxy outlets: the proxy service another device publishes, and the exchanges that make it
// connect on to a target. The local proxy never connects to a target by itself.
//
// SOCKS5 (RFC 1928, no authentication; two-byte numbers big-endian):
//   greeting       -> 05 01 00
//   method reply   <- 2 bytes, must be 05 00
//   CONNECT        -> 05 01 00 ATYP ADDR PORT(2)   ATYP 01: 4 bytes, 04: 16 bytes, 03: length +
//   name reply head     <- 4 bytes: version, code, reserved, ATYP bound address  <- 01: 4+2, 04:
//   16+2, 03: 1 length byte then length+2
// HTTP CONNECT:
//   -> "CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n"
//   <- a head up to CR LF CR LF (8192 bytes at most); the second field of its first line is 200.
//      Bytes behind the head already belong to the target and go on to the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records.h"
#include "src/proxy/net.h"
#include "src/proxy/outlet_reply.h"

namespace zul {

enum class OutletKind { HttpConnect, Socks5 };

struct OutletUpstream {
  std::string address;  // host:port; an IPv6 host without brackets
  OutletKind kind = OutletKind::HttpConnect;
};

inline constexpr std::chrono::seconds kOutletConnectLimit{10};
inline constexpr std::chrono::seconds kOutletExchangeLimit{10};

// Outlets from the catalogue, in catalogue order.
std::optional<ProxyOutlet> build_proxy_outlet(const PublishedServiceCatalogItem& item);
std::vector<ProxyOutlet> online_proxy_outlets(
    const std::vector<PublishedServiceCatalogItem>& items);

Result<OutletUpstream> build_outlet_upstream(const ProxyOutlet& outlet);

struct TargetHostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};
Result<TargetHostPort> parse_target_host_port(const std::string& target);
// The SOCKS5 CONNECT request for a target.
Result<std::vector<std::uint8_t>> socks5_connect_request(const std::string& target);

// A connection through the outlet, ready for the target's bytes.
struct OutletConnection {
  tcp::socket socket;
  std::string early;  // target bytes that arrived with the outlet's reply head
};

asio::awaitable<NetResult<OutletConnection>> connect_outlet(
    OutletUpstream upstream, std::string target,
    std::chrono::steady_clock::duration exchange_limit = kOutletExchangeLimit);
// The exchanges on an open connection; the HTTP one hands back the bytes behind the reply head.
asio::awaitable<NetResult<std::string>> http_connect_handshake(tcp::socket& s,
                                                               const std::string& target);
asio::awaitable<NetStatus> socks5_connect_handshake(tcp::socket& s, const std::string& target);

}  // namespace zul
