/*
 * Wraps the Brotli library: one-shot compression into a buffer of the worst-case size, and
 * streaming decompression in fixed chunks that checks the result against a recorded size.
 */
#include "src/shell/brotli.h"

#include <memory>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace zul::shell {

std::optional<std::string> brotli_compress(std::span<const std::uint8_t> data) {
  // size goes in as the buffer's capacity and comes back as the bytes written, which the final
  // resize trims to.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;  // the bound is 0 only on overflow
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                      std::optional<std::size_t> expected_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: out of memory");
  std::string out;
  if (expected_size) out.reserve(*expected_size);
  const std::uint8_t* in = data.data();
  std::size_t in_left = data.size();
  std::uint8_t chunk[16384];
  // Each pass offers a fresh 16384-byte chunk and appends only the part filled; in and in_left
  // advance by themselves. A 20000-byte asset needs at least two passes.
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t out_left = sizeof(chunk);
    auto rc =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - out_left);
    // Checked after every chunk, so a stream that expands far beyond its recorded size is stopped
    // with at most one chunk too many in memory.
    if (expected_size && out.size() > *expected_size) {
      return fail("brotli: stream longer than its recorded size");
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: truncated stream");
    return fail(std::string("brotli: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
  // The decoder stops at the end of the stream, so unread input here means extra bytes followed
  // it.
  if (in_left != 0) return fail("brotli: data after the end of the stream");
  if (expected_size && out.size() != *expected_size) {
    return fail("brotli: stream shorter than its recorded size");
  }
  return out;
}

}  // namespace zul::shell
