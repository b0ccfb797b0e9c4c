/*
 * Resolves a server address text to socket addresses and picks one the machine can reach.
 * dns_resolve_server takes a literal as it is, and otherwise asks the system resolver or the given
 * name servers, for TXT records or for A and AAAA in parallel. Each name server query runs on its
 * own socket and io_context through lookup and dns_query_once, so parallel queries share no socket
 * state. dns_select_address then chooses among the results, using pick counts kept per thread to
 * move on from an address used repeatedly.
 */
#include "engine/core/dns.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/core/dns_message.h"
#include "engine/core/net_socket.h"
#include "engine/protocol/utf8.h"
#include "engine/util/io_error.h"

namespace wexo {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Applies to each send, so a silent name server costs about 3 x 800 = 2400 ms before the query
// fails.
constexpr auto kRecvTimeout = std::chrono::milliseconds(800);
constexpr int kSends = 3;

std::string lower(const std::string& s) {
  std::string out = s;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Query ids come from a generator seeded from the system's random source, so an off-path
// sender cannot guess the id of an answer we would accept.
std::uint16_t random_query_id() {
  // One generator per thread, seeded at its first use there, so the parallel A and AAAA threads
  // need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

// The wildcard address must have the name server's family, or the later connect to that server
// would fail. Port 0 lets the system choose the local port.
Result<UdpSocket> dns_udp_socket(asio::io_context& io, bool ipv6, LocalInterface interface) {
  SocketAddr any(ipv6 ? asio::ip::address(asio::ip::address_v6::any())
                      : asio::ip::address(asio::ip::address_v4::any()),
                 0);
  return bind_udp(io, any, true, interface);
}

// Waits for one datagram from `from` whose id is `id` until `deadline`. Datagrams from anyone
// else, or with another id, are dropped and the wait goes on.
Result<std::size_t> recv_answer(asio::io_context& io, UdpSocket& s, const SocketAddr& from,
                                std::uint16_t id, std::vector<std::uint8_t>& buf) {
  // Set once before the loop, so a dropped datagram does not restart the wait.
  auto deadline = std::chrono::steady_clock::now() + kRecvTimeout;
  for (;;) {
    boost::system::error_code ec;
    udp::endpoint sender;
    std::size_t n = s.receive_from(asio::buffer(buf), sender, 0, ec);
    if (!ec) {
      bool same_source = sender.address() == from.address() && sender.port() == from.port();
      // The id is the first two bytes, high byte first: 0x12 0x34 reads as 0x1234. The length is
      // tested before them because the buffer is reused and may still hold bytes of an earlier
      // datagram.
      if (same_source && n >= 2 && ((buf[0] << 8) | buf[1]) == id) return n;
      continue;
    }
    // Only an empty receive queue leads to waiting, which relies on a non-blocking socket. Other
    // errors end the attempt at once and are not retried by the caller.
    if (ec != asio::error::would_block && ec != asio::error::try_again) return fail(io_error(ec));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(Error{ErrorKind::TimedOut, "receive timed out"});
    // The loop reads again after the wait whatever ended it; the deadline test above decides about
    // the timeout.
    wait_readable(io, s, deadline - now);
  }
}

Result<dns::Message> dns_query_once(asio::io_context& io, UdpSocket& s, const std::string& name,
                                    const SocketAddr& ns, std::uint16_t type,
                                    std::vector<std::uint8_t>& buf) {
  // The id and the query bytes are shared by all sends, so a late answer to the first send is
  // still accepted during the second or third.
  const std::uint16_t id = random_query_id();
  auto query = dns::build_query(id, name, type);
  if (!query) return fail(query.error());
  const std::string ns_text = addr_text(ns);
  boost::system::error_code ec;
  s.connect(ns, ec);
  if (ec) return fail(Error::other(fmt::format("DNS {} error ", ns_text)).with_cause(io_error(ec)));
  std::size_t n = 0;
  for (int attempt = 0;; ++attempt) {
    s.send(asio::buffer(*query), 0, ec);
    if (ec) return fail(io_error(ec));
    auto got = recv_answer(io, s, ns, id, buf);
    if (got) {
      n = *got;
      break;
    }
    // Only timeouts are retried: attempts 0 and 1 send again, attempt 2 reports the error.
    if (got.error().kind == ErrorKind::TimedOut && attempt < kSends - 1) continue;
    return fail(Error::other(fmt::format("DNS {} recv error ", ns_text)).with_cause(got.error()));
  }
  // Parsing covers just the n bytes received, since the rest of the buffer may be left over from
  // other datagrams.
  auto msg = dns::parse_message(std::span(buf.data(), n));
  if (!msg)
    return fail(Error::other(fmt::format("domain {} DNS {} data error ", name, ns_text))
                    .with_cause(msg.error()));
  if (msg->rcode() != 0)
    return fail(Error::other(fmt::format("response_code {} DNS {} domain {}",
                                         dns::rcode_name(msg->rcode()), ns_text, name)));
  // Success therefore means at least one answer record, though not necessarily one of the type
  // asked for.
  if (msg->answers.empty())
    return fail(Error::other(fmt::format("No records received DNS {} domain {}", ns_text, name)));
  return msg;
}

// The name server must be an IP literal with a port, the form normalize_name_servers produces for
// addresses. The buffer is large enough for the biggest UDP datagram, so no answer is cut short.
Result<dns::Message> lookup(const std::string& name, const std::string& name_server,
                            std::uint16_t type, LocalInterface interface) {
  auto ns = parse_socket_addr(name_server);
  if (!ns) return fail(ns.error());
  asio::io_context io;
  auto s = dns_udp_socket(io, ns->address().is_v6(), interface);
  if (!s) return fail(s.error());
  std::vector<std::uint8_t> buf(65536);
  return dns_query_once(io, *s, name, *ns, type, buf);
}

// Counts how often dns_select_address returned each address on this thread; a different thread
// starts with its own empty counts.
thread_local std::map<SocketAddr, std::uint64_t> t_address_pick_counts;

std::string list_text(const std::vector<std::pair<SocketAddr, std::string>>& tried) {
  std::string out = "[";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", addr_text(tried[i].first), tried[i].second);
  }
  return out + "]";
}

// Returns the first address a UDP connect accepts. Such a connect sends no packet: it shows that
// the system has a route, not that the server answers. One socket, opened for the family of the
// first entry, serves the whole list, so callers must pass addresses of a single family.
Result<SocketAddr> try_list(const std::vector<SocketAddr>& list) {
  if (list.empty()) return fail(Error::other("Unable to connect to address []"));
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  bool v6 = list.front().address().is_v6();
  s.open(v6 ? udp::v6() : udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) return fail(io_error(ec));
  std::vector<std::pair<SocketAddr, std::string>> tried;
  for (const auto& a : list) {
    s.connect(a, ec);
    if (!ec) return a;
    tried.emplace_back(a, ec.message());
  }
  return fail(Error::other("Unable to connect to address " + list_text(tried)));
}

}  // namespace

// Accepts an IPv4 literal as "ip:port" and an IPv6 literal as "[ip]:port"; host names fail. For
// "[::1]:53" the bracket closes at index 4, so the host is the three characters from index 1 and
// the port starts at index 6. Without brackets exactly one colon is allowed, which rejects a bare
// "::1".
Result<SocketAddr> parse_socket_addr(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(Error::other("invalid socket address syntax"));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
      return fail(Error::other("invalid socket address syntax"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || (text.front() == '[') != addr.is_v6())
    return fail(Error::other("invalid socket address syntax"));
  unsigned value = 0;
  auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end pointer test rejects trailing characters such as "53x". A sign is refused as well,
  // since from_chars takes none for an unsigned value.
  if (port.empty() || err != std::errc() || p != port.data() + port.size() || value > 65535)
    return fail(Error::other("invalid socket address syntax"));
  return SocketAddr(addr, static_cast<std::uint16_t>(value));
}

Result<std::vector<Ipv4>> dns_query_a(const std::string& name, const std::string& name_server,
                                      LocalInterface interface) {
  auto msg = lookup(name, name_server, dns::kTypeA, interface);
  if (!msg) return fail(msg.error());
  std::vector<Ipv4> out;
  for (const auto& r : msg->answers) {
    // Answers can hold other records, such as the CNAME leading to the address, so these are
    // skipped. The size test protects the four index reads below. If nothing matches, the result
    // is an empty list, not an error.
    if (r.type != dns::kTypeA || r.data.size() != 4) continue;
    out.emplace_back(Ipv4::bytes_type{r.data[0], r.data[1], r.data[2], r.data[3]});
  }
  return out;
}

Result<std::vector<asio::ip::address_v6>> dns_query_aaaa(const std::string& name,
                                                         const std::string& name_server,
                                                         LocalInterface interface) {
  auto msg = lookup(name, name_server, dns::kTypeAaaa, interface);
  if (!msg) return fail(msg.error());
  std::vector<asio::ip::address_v6> out;
  for (const auto& r : msg->answers) {
    // The copy below fills a fixed 16-byte array, so a record of another length must not reach it.
    if (r.type != dns::kTypeAaaa || r.data.size() != 16) continue;
    asio::ip::address_v6::bytes_type b;
    std::copy(r.data.begin(), r.data.end(), b.begin());
    out.emplace_back(b);
  }
  return out;
}

// Reads each string of each TXT record as one socket address. A single string that does not parse
// fails the whole answer, and addresses gathered before it are discarded.
Result<std::vector<SocketAddr>> dns_query_txt(const std::string& name,
                                              const std::string& name_server,
                                              LocalInterface interface) {
  auto msg = lookup(name, name_server, dns::kTypeTxt, interface);
  if (!msg) return fail(msg.error());
  std::vector<SocketAddr> out;
  for (const auto& r : msg->answers) {
    if (r.type != dns::kTypeTxt) continue;
    auto strings = dns::txt_strings(r.data);
    if (!strings)
      return fail(Error::other("record type txt is not string").with_cause(strings.error()));
    for (const auto& s : *strings) {
      if (!is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())))
        return fail(Error::other("record type txt is not string")
                        .with_cause(Error::invalid_data("invalid utf-8 sequence")));
      auto a = parse_socket_addr(s);
      if (!a) return fail(Error::other("record type txt is not SocketAddr").with_cause(a.error()));
      out.push_back(*a);
    }
  }
  return out;
}

Result<std::vector<SocketAddr>> dns_resolve_server(const std::string& address,
                                                   std::vector<std::string> name_servers,
                                                   LocalInterface interface) {
  // A literal needs no lookup, so the name servers are not contacted.
  if (auto literal = parse_socket_addr(address)) return std::vector<SocketAddr>{*literal};
  const std::string low = lower(address);
  const bool txt = low.rfind("txt:", 0) == 0;
  if (name_servers.empty()) {
    if (txt) {
      // The system resolver call below returns only host addresses, so a TXT lookup needs name
      // servers of its own.
      name_servers = {"223.5.5.5:53", "114.114.114.114:53"};
    } else {
      // The last colon separates host and port. Without one the resolver is skipped and the error
      // carries the cause set on the next line.
      auto colon = address.rfind(':');
      Error cause = Error::other("invalid socket address");
      if (colon != std::string::npos) {
        asio::io_context io;
        udp::resolver resolver(io);
        boost::system::error_code ec;
        // numeric_service demands a number as port, so a service name like "https" is an error
        // here.
        auto results = resolver.resolve(address.substr(0, colon), address.substr(colon + 1),
                                        udp::resolver::numeric_service, ec);
        if (!ec) {
          std::vector<SocketAddr> out;
          for (const auto& r : results) out.push_back(r.endpoint());
          return out;
        }
        cause = io_error(ec);
      }
      return fail(Error::other(fmt::format("DNS query failed {}", address)).with_cause(cause));
    }
  }
  // Collects failure texts across name servers; it is reported only if none of them yields an
  // address.
  std::optional<std::string> slot;
  for (const auto& ns : name_servers) {
    if (txt) {
      auto r = dns_query_txt(low.substr(4), ns, interface);
      // An empty TXT result adds no text to slot, and the next name server is tried.
      if (r && !r->empty()) return *r;
      if (!r) slot = slot ? *slot + " " + r.error().message : r.error().message;
      continue;
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail(Error::other(address + " not port"));
    std::string port_text = address.substr(colon + 1);
    // One leading plus sign is dropped because from_chars would refuse it, so "host:+443" means
    // port 443.
    std::string digits = port_text.starts_with('+') ? port_text.substr(1) : port_text;
    unsigned port = 0;
    auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || err != std::errc() || p != digits.data() + digits.size() || port > 65535)
      return fail(Error::other(address + " not port")
                      .with_cause(Error::other("invalid digit found in string")));
    const std::string host = address.substr(0, colon);
    Result<std::vector<Ipv4>> a = fail(Error::other("lookup thread failed"));
    Result<std::vector<asio::ip::address_v6>> aaaa = fail(Error::other("lookup thread failed"));
    try {
      // Both lookups run at once, so a silent server delays the result by one query's timeouts
      // instead of two. Each thread writes only its own result, and both joins come before the
      // first read, so no lock is needed.
      std::thread ta([&, host, ns] { a = dns_query_a(host, ns, interface); });
      std::thread t6([&, host, ns] { aaaa = dns_query_aaaa(host, ns, interface); });
      ta.join();
      t6.join();
    } catch (const std::system_error& e) {
      return fail(Error::other(std::string("DNS lookup thread failed: ") + e.what()));
    }
    std::vector<SocketAddr> found;
    if (!a)
      slot = a.error().message;
    else
      for (auto& ip : *a) found.emplace_back(ip, static_cast<std::uint16_t>(port));
    // One family is enough: an AAAA failure is ignored once A has produced an address. IPv4
    // entries come before IPv6 ones in the list, but dns_select_address sets its own preference.
    if (aaaa) {
      for (auto& ip : *aaaa) found.emplace_back(ip, static_cast<std::uint16_t>(port));
    } else if (found.empty()) {
      slot = slot ? *slot + "," + aaaa.error().message : aaaa.error().message;
    }
    if (!found.empty()) return found;
  }
  if (slot) return fail(Error::other(*slot));
  return fail(Error::other(fmt::format("DNS query failed {}", address)));
}

// Prefers addresses picked fewer than three times on this thread. With one candidate, picks one to
// three raise its count to 3; the fourth call finds the pool empty, clears the counts and picks it
// again with count 1. An empty candidate list ends in the error from try_list.
Result<SocketAddr> dns_select_address(std::vector<SocketAddr> candidates) {
  auto& counts = t_address_pick_counts;
  std::vector<SocketAddr> pool;
  for (const auto& c : candidates) {
    auto it = counts.find(c);
    if (it == counts.end() || it->second <= 2) pool.push_back(c);
  }
  if (pool.empty()) {
    // When every candidate is used up, all become eligible again. Clearing also drops the counts
    // of addresses that are not in this list.
    pool = candidates;
    counts.clear();
  }
  std::vector<SocketAddr> v6, v4;
  for (const auto& c : pool) (c.address().is_v6() ? v6 : v4).push_back(c);
  Result<SocketAddr> chosen = fail(Error::other(""));
  // With both families present, IPv6 goes first and IPv4 is tried only if no IPv6 address
  // connects. The split also gives try_list the single-family lists it needs.
  if (!v6.empty() && !v4.empty()) {
    chosen = try_list(v6);
    if (!chosen) {
      auto e6 = chosen.error().message;
      chosen = try_list(v4);
      if (!chosen) return fail(Error::other(e6 + " , " + chosen.error().message));
    }
  } else {
    chosen = try_list(v6.empty() ? v4 : v6);
    if (!chosen) return fail(chosen.error());
  }
  // Only the returned address is counted, so one that failed to connect stays eligible next time.
  counts[*chosen] += 1;
  return *chosen;
}

}  // namespace wexo
