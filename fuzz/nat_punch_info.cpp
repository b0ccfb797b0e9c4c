// A peer's PunchInfo as the punch plan takes it: any message body is decoded, checked and turned
// into a NatInfo without reading out of bounds; what is taken stays within the bounds, never
// names a private public address, and the own description built back from it is taken again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/nat/nat.h"
#include "engine/nat/punch.h"

using namespace wexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = parse_punch_info(std::span(data, size));
  if (!info) return 0;
  const bool checked = punch_info_check(*info).has_value();
  auto nat = nat_info_from_punch_info(*info);
  if (nat.has_value() != checked) __builtin_trap();
  if (!nat) return 0;
  if (nat->public_ips.size() > kPunchInfoMaxAddresses) __builtin_trap();
  if (nat->public_ports.empty() || nat->public_ports.size() > kPunchInfoMaxPorts) __builtin_trap();
  if (nat->udp_ports.empty() || nat->udp_ports.size() > kPunchInfoMaxPorts) __builtin_trap();
  if (!std::all_of(nat->public_ips.begin(), nat->public_ips.end(), is_ipv4_non_private)) {
    __builtin_trap();
  }
  if (nat->ipv6 && info->ipv6.size() != 16) __builtin_trap();
  if (nat->nat_type == NatType::Cone && (info->nat_type != 1 || nat->public_ips.size() >= 2)) {
    __builtin_trap();
  }
  if (static_cast<unsigned>(nat->punch_model) > 6) __builtin_trap();
  const PunchInfo back = punch_info_from_nat(*nat, true);
  if (!punch_info_check(back)) __builtin_trap();
  auto bytes = write_punch_info(back);
  if (!bytes || !parse_punch_info(*bytes)) __builtin_trap();
  return 0;
}
