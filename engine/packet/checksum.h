// The Internet checksum of RFC 1071.
#pragma once

#include <cstdint>
#include <span>

namespace wexo {
// Ones' complement of the folded sum of big-endian 16-bit words; an odd last byte counts as the
// high byte of a word. An empty range gives 0xFFFF.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);
}  // namespace wexo
