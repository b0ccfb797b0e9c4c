// Key derivation of the XOR packet cipher (a 32-byte key from the password's own bytes).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace wexo {
// `in` must hold at least one byte.
std::array<std::uint8_t, 32> xor_key_derive(std::span<const std::uint8_t> in);
}  // namespace wexo
