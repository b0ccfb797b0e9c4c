// Server address resolution: a literal socket address, "txt:" followed by a domain (the address
// is read from a TXT record) or a host name with a port (A and AAAA queries in parallel). The
// engine sends its own DNS queries to the configured name servers; only a host name without name
// servers goes to the operating system's resolver.
#pragma once

#include <string>
#include <vector>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

class CurrentDeviceCell;
struct BaseConfigInfo;
struct CurrentDeviceInfo;

Result<std::vector<SocketAddr>> dns_resolve_server(const std::string& address,
                                                   std::vector<std::string> name_servers,
                                                   LocalInterface interface);
Result<std::vector<Ipv4>> dns_query_a(const std::string& name, const std::string& name_server,
                                      LocalInterface interface);
Result<std::vector<boost::asio::ip::address_v6>> dns_query_aaaa(const std::string& name,
                                                                const std::string& name_server,
                                                                LocalInterface interface);
Result<std::vector<SocketAddr>> dns_query_txt(const std::string& name,
                                              const std::string& name_server,
                                              LocalInterface interface);
// Picks one address (IPv6 before IPv4, reachable ones only, at most three picks in a row per
// address on the calling thread).
Result<SocketAddr> dns_select_address(std::vector<SocketAddr> candidates);

// Parses "a.b.c.d:port" or "[v6]:port".
Result<SocketAddr> parse_socket_addr(const std::string& text);

}  // namespace wexo
