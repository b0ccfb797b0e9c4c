// What the NAT-type test takes from one answer: pure (no sockets, no logging), so that a fuzz
// target reads answers exactly as the test does.
#pragma once

#include <optional>
#include <span>

#include "engine/nat/nat.h"
#include "engine/nat/stun_codec.h"

namespace wexo {

struct StunQueryResult {
  // The mapped address when it is an IPv4 address that counts as public; a server that maps us
  // to a private, loopback or IPv6 address tells nothing about our public side.
  std::optional<SocketAddr> mapped;
  // Where the follow-up query of this server's test may go: an IPv4 address with a port, and a
  // public one whenever the server itself is public (a public server cannot send our queries
  // into our LAN or to this host).
  std::optional<SocketAddr> changed;
};

// The answer to the query with id `sent` that went to `server`: only a Binding Success Response
// with that id and a mapped address counts; anything else is absent (a failed attempt).
std::optional<StunQueryResult> read_type_test_answer(std::span<const std::uint8_t> bytes,
                                                     const stun::TransactionId& sent,
                                                     const SocketAddr& server,
                                                     const AddressPolicy& policy);

}  // namespace wexo
