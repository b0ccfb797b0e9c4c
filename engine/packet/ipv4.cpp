/*
 * Checks the header bounds once, in parse; the accessors and the checksum rewrite rely on that.
 */
#include "engine/packet/ipv4.h"

#include "engine/packet/checksum.h"

namespace wexo {

Result<Ipv4View> Ipv4View::parse(std::span<std::uint8_t> bytes) {
  if (bytes.size() < 20) return fail(Error::invalid_data("len < 20"));
  if ((bytes[0] >> 4) != 4) return fail(Error::invalid_data("not ipv4"));
  // 0x45 gives 5 * 4 = 20; 0x44 gives 16 and is refused.
  std::size_t head = (bytes[0] & 0x0F) * 4u;
  if (head < 20 || head > bytes.size()) return fail(Error::invalid_data("head_len err"));
  return Ipv4View(bytes);
}

void Ipv4View::update_checksum() {
  // Zeroed first so the old checksum is not summed.
  bytes_[10] = 0;
  bytes_[11] = 0;
  std::uint16_t c = internet_checksum(bytes_.first(header_len()));
  bytes_[10] = static_cast<std::uint8_t>(c >> 8);
  bytes_[11] = static_cast<std::uint8_t>(c);
}

}  // namespace wexo
