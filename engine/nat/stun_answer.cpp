/*
 * Turns the raw bytes of one answer into the two addresses the NAT-type test needs: decode_message
 * parses, the type, id and mapped address decide whether the answer counts, and the policy then
 * filters each address on its own, so an accepted answer may still carry neither.
 */
#include "engine/nat/stun_answer.h"

namespace wexo {
namespace {

std::optional<Ipv4> plain_ipv4(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return std::nullopt;
}

}  // namespace

std::optional<StunQueryResult> read_type_test_answer(std::span<const std::uint8_t> bytes,
                                                     const stun::TransactionId& sent,
                                                     const SocketAddr& server,
                                                     const AddressPolicy& policy) {
  auto m = stun::decode_message(bytes);
  if (!m || m->type != stun::kBindingSuccess || m->id != sent || !m->mapped) return std::nullopt;
  StunQueryResult r;
  if (!m->mapped->is_v6) {
    const Ipv4 ip(m->mapped->v4());
    if (is_ipv4_global(ip, policy)) r.mapped = SocketAddr(ip, m->mapped->port);
  }
  if (m->changed && !m->changed->is_v6 && m->changed->port != 0) {
    const Ipv4 ip(m->changed->v4());
    const auto from = plain_ipv4(server.address());
    // A server with a real IPv6 address has no IPv4 form and counts as public, so its changed
    // address must be global as well.
    const bool server_public = !from || is_ipv4_global(*from, policy);
    if (!ip.is_unspecified() && !ip.is_multicast() &&
        (is_ipv4_global(ip, policy) || !server_public)) {
      r.changed = SocketAddr(ip, m->changed->port);
    }
  }
  return r;
}

}  // namespace wexo
