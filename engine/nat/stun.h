// The STUN side of the NAT state: the NAT-type test on a socket of its own, the address-discovery
// requests that the main sockets send, and the recognition of their answers on the receive path.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/nat/nat.h"
#include "engine/nat/stun_answer.h"
#include "engine/nat/stun_codec.h"

namespace wexo {

// The head of every address-discovery transaction id; answers to the NAT-type test never carry
// it (their head is 0, or 1 after a carry).
inline constexpr std::uint32_t kStunRequestMarker = 0x57455821;

// One query on a socket connected to `server`: at most two attempts, each waiting `timeout`;
// an attempt counts only with an answer that read_type_test_answer takes. Ends early once `stop`
// is set.
Result<StunQueryResult> stun_query(boost::asio::io_context& io,
                                   boost::asio::ip::udp::socket& socket, const std::string& server,
                                   const SocketAddr& server_addr, bool change_ip, bool change_port,
                                   const stun::TransactionId& id, std::chrono::milliseconds timeout,
                                   const AddressPolicy& policy,
                                   const std::atomic<bool>* stop = nullptr);

struct NatTypeTestOptions {
  std::chrono::milliseconds read_timeout{500};
  // Checked before every query: once set, the test ends early with an error and changes nothing.
  const std::atomic<bool>* stop = nullptr;
};

// Two passes over (up to five of) the configured servers; writes the public addresses, the port
// spread and the NAT type into the shared NatInfo and returns a copy of it.
Result<NatInfo> nat_type_test(const NatTest& nat, std::optional<Ipv4> local_ipv4,
                              std::optional<Ipv6> ipv6, LocalInterface interface,
                              NatTypeTestOptions options = {});

struct StunRequest {
  stun::Request bytes;
  SocketAddr server;
};
// An address-discovery request that main socket `index` is about to send: a server drawn from
// the list, resolved here (that one only: the caller's thread waits for it; never a receive
// thread) and remembered with the transaction id, so that only its answer counts. An empty list
// is an error, logged by the caller once.
Result<StunRequest> stun_request(const NatTest& nat, std::size_t index);

// True when the datagram is a Binding Success Response and has been consumed (whether or not it
// changed anything); false when it must be handled as an engine packet.
bool stun_recv_data(const NatTest& nat, std::size_t index, const SocketAddr& source,
                    std::span<const std::uint8_t> bytes);

// "host:port", "a.b.c.d:port" or "[v6]:port" to its addresses.
Result<std::vector<SocketAddr>> resolve_stun_server(const std::string& text);

}  // namespace wexo
