// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF), shared by the
// message decoder and the error-packet reader.
#pragma once

#include <cstdint>
#include <span>

namespace wexo {
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
}  // namespace wexo
