#include "engine/packet/checksum.h"

#include <bit>
#include <cstring>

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

std::uint32_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // Four-byte words in the machine's own order go into four 64-bit sums that cannot overflow (a
  // packet has far fewer than 2^32 words) and so need no carry between steps: the four chains
  // run side by side. The sums are folded and turned into network order at the end (a ones'
  // complement sum does not depend on the byte order of its words, only the result's two bytes
  // trade places).
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  auto word = [](const std::uint8_t* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return std::uint64_t{w};
  };
  for (; n >= 32; p += 32, n -= 32) {
    a += word(p) + word(p + 16);
    b += word(p + 4) + word(p + 20);
    c += word(p + 8) + word(p + 24);
    d += word(p + 12) + word(p + 28);
  }
  for (; n >= 4; p += 4, n -= 4) a += word(p);
  std::uint32_t tail = 0;
  std::memcpy(&tail, p, n & ~std::size_t{1});
  std::uint64_t s = a + b + c + d + tail;
  s = (s & 0xFFFFFFFF) + (s >> 32);
  s = (s & 0xFFFFFFFF) + (s >> 32);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  std::uint32_t even = static_cast<std::uint32_t>(s);
  if constexpr (std::endian::native == std::endian::little) {
    even = ((even & 0xFF) << 8) | (even >> 8);
  }
  std::uint64_t out = std::uint64_t{initial} + even;
  if (n & 1) out += std::uint32_t(p[n - 1]) << 8;
  while (out >> 32) out = (out & 0xFFFFFFFF) + (out >> 32);
  return static_cast<std::uint32_t>(out);
}

bool ipv4_tcp_checksum_valid(std::span<const std::uint8_t> ip) {
  constexpr std::uint8_t kTcp = 6;
  if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != kTcp) return false;
  const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  const std::size_t total = (std::size_t{ip[2]} << 8) | ip[3];
  const bool fragment = (((ip[6] << 8) | ip[7]) & 0x3FFF) != 0;
  if (ihl < 20 || total != ip.size() || ip.size() < ihl + 20 || fragment) return false;
  const std::size_t len = ip.size() - ihl;
  std::uint32_t s = ones_sum(ip.subspan(12, 8)) + kTcp + static_cast<std::uint32_t>(len);
  s = ones_sum(ip.subspan(ihl), s);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s == 0xFFFF;
}

}  // namespace wexo
