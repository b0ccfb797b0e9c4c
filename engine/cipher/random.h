// Random bytes for the per-packet random words: a buffer private to the calling thread, filled
// from OpenSSL's cryptographically strong generator, so the hot path does not enter the DRBG for
// every 4 bytes. The engine never forks without exec, so no two processes share a buffer.
#pragma once

#include <cstdint>
#include <span>

namespace wexo {
// False when the generator failed; the buffer is then left as it was.
bool thread_random_bytes(std::span<std::uint8_t> out);
// Straight from the generator, for one-off secrets (keys, RSA filler).
bool secure_random_bytes(std::span<std::uint8_t> out);
}  // namespace wexo
