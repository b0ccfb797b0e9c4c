// The Internet checksum of RFC 1071.
#pragma once

#include <cstdint>
#include <span>

namespace wexo {
// Ones' complement of the folded sum of big-endian 16-bit words; an odd last byte counts as the
// high byte of a word. An empty range gives 0xFFFF.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// A partial ones' complement sum of big-endian 16-bit words (odd last byte as a high byte),
// added to `initial`: unfolded, and equal to the word sum modulo 0xFFFF, which is all a
// checksum needs. Fast enough to run over every byte a tunnel carries.
std::uint32_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);

// Whether `ip` is one whole unfragmented IPv4 TCP segment (its total length the span's) whose
// TCP checksum over pseudo-header and segment is right. The IPv4 header's own checksum is not
// looked at.
bool ipv4_tcp_checksum_valid(std::span<const std::uint8_t> ip);
}  // namespace wexo
