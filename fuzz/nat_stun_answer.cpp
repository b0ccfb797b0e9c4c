// The NAT-type test's reading of one STUN answer: any datagram is read without reading out of
// bounds; only a Binding Success with the id sent is taken, its mapped address only when public,
// and a changed address only as an IPv4 address with a port that a public server cannot point
// at anything not public.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/nat/nat.h"
#include "engine/nat/stun_answer.h"
#include "engine/nat/stun_codec.h"

using namespace wexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Byte 0 picks the server (public or loopback) and whether the id sent is the one the
  // datagram carries, so that the fuzzer reaches the attribute handling.
  const std::uint8_t how = data[0];
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  stun::TransactionId sent{};
  if ((how & 1) && bytes.size() >= 20)
    std::copy(bytes.begin() + 8, bytes.begin() + 20, sent.begin());
  const SocketAddr server(Ipv4((how & 2) ? 0x3D780507u : 0x7F000001u), 3478);
  const AddressPolicy policy;
  auto r = read_type_test_answer(bytes, sent, server, policy);
  if (!r) return 0;
  auto m = stun::decode_message(bytes);
  if (!m || m->type != stun::kBindingSuccess || m->id != sent || !m->mapped) __builtin_trap();
  if (r->mapped && (!r->mapped->address().is_v4() || !is_ipv4_global(r->mapped->address().to_v4())))
    __builtin_trap();
  if (r->changed) {
    const auto& a = r->changed->address();
    if (!a.is_v4() || r->changed->port() == 0 || a.is_unspecified() || a.is_multicast())
      __builtin_trap();
    if ((how & 2) && !is_ipv4_global(a.to_v4())) __builtin_trap();
  }
  return 0;
}
