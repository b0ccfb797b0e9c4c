/*
 * Classifies ICMP type numbers and rewrites a message's checksum in place in the caller's bytes.
 */
#include "engine/packet/icmp.h"

#include "engine/packet/checksum.h"

namespace wexo {

bool icmp_kind_is_known(IcmpKind k) {
  auto t = static_cast<std::uint8_t>(k);
  return t == 0 || (t >= 3 && t <= 5) || (t >= 8 && t <= 18) || t == 30;
}

Result<IcmpView> IcmpView::make(std::span<std::uint8_t> bytes) {
  if (bytes.size() < 8) return fail(Error::invalid_data(""));
  return IcmpView(bytes);
}

void IcmpView::update_checksum() {
  // The field must be zero while summing, or the old checksum would count towards the new one.
  bytes_[2] = 0;
  bytes_[3] = 0;
  std::uint16_t c = internet_checksum(bytes_);
  bytes_[2] = static_cast<std::uint8_t>(c >> 8);
  bytes_[3] = static_cast<std::uint8_t>(c);
}

}  // namespace wexo
