// The message decoder: the first byte picks the message, the rest is its body. A record that
// decodes must encode and decode again to an equal record.
#include <cstdint>
#include <span>

#include "engine/proto/message.h"

using namespace wexo;

namespace {
template <class M>
void round_trip(std::span<const std::uint8_t> in) {
  auto m = M::decode(in);
  if (!m) return;
  (void)m->debug();
  (void)m->text();
  auto bytes = m->encode();
  if (!bytes) __builtin_trap();
  auto again = M::decode(*bytes);
  if (!again || !(*again == *m)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      round_trip<HandshakeRequest>(in);
      break;
    case 1:
      round_trip<HandshakeResponse>(in);
      break;
    case 2:
      round_trip<SecretHandshakeRequest>(in);
      break;
    case 3:
      round_trip<RegistrationRequest>(in);
      break;
    case 4:
      round_trip<RegistrationResponse>(in);
      break;
    case 5:
      round_trip<DeviceInfo>(in);
      break;
    case 6:
      round_trip<DeviceList>(in);
      break;
    case 7:
      round_trip<PunchInfo>(in);
      break;
    case 8:
      round_trip<ClientStatusInfo>(in);
      break;
    case 9:
      round_trip<RouteItem>(in);
      break;
  }
  return 0;
}
