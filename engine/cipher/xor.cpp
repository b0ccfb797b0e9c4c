/*
 * Stretches or folds input of any non-zero length into 32 bytes, then mixes them with a running
 * sum and rotations.
 */
#include "engine/cipher/xor.h"

namespace wexo {
namespace {
std::uint8_t rotl(std::uint8_t x, unsigned r) {
  r &= 7;
  return r == 0 ? x : static_cast<std::uint8_t>((x << r) | (x >> (8 - r)));
}
}  // namespace

std::array<std::uint8_t, 32> xor_key_derive(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, 32> k{};
  const std::size_t n = in.size();
  if (n == 0) return k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = in[i % n];
  std::uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s = static_cast<std::uint8_t>(s + in[i]);
    k[i % 32] ^= rotl(s, static_cast<unsigned>(i % 8));
    s = rotl(s, 3);
  }
  for (std::size_t i = 0; i < 32; ++i) {
    // Order matters: each byte rotates by its successor's old value, except byte 31, which sees
    // the already updated byte 0.
    k[i] = static_cast<std::uint8_t>(rotl(k[i], k[(i + 1) % 32] % 8) + s);
    s = rotl(static_cast<std::uint8_t>(k[i] + s), 3);
  }
  return k;
}

}  // namespace wexo
