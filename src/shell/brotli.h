// Brotli compression of the embedded page assets: compressed once at build time, decompressed
// on every request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/core/error.h"

namespace zul::shell {

// Compresses at the highest quality; nullopt only when the encoder fails.
std::optional<std::string> brotli_compress(std::span<const std::uint8_t> data);
// Decompresses a whole stream. expected_size, when known, bounds the output: more bytes than
// that, a truncated stream or trailing garbage are errors.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                      std::optional<std::size_t> expected_size = std::nullopt);

}  // namespace zul::shell
