#include "engine/packet/checksum.h"

namespace wexo {

std::uint16_t internet_checksum(std::span<const std::uint8_t> b) {
  // 64-bit accumulator: no fold needed inside the loop even for 64 KiB inputs.
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += (std::uint32_t{b[i]} << 8) | b[i + 1];
  if (i < b.size()) sum += std::uint32_t{b[i]} << 8;
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace wexo
