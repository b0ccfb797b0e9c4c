// LZ4 decoding with its extension trailer, as a receiver meets it, and the sender's compression
// round trip over the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/protocol/compress.h"

using namespace wexo;

// Both directions share the two static buffers, which are allocated once and reused from run to
// run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> second(kPacketBufLen);
  static std::vector<std::uint8_t> work(kPacketBufLen);
  if (size < kHeaderLen || size > kPacketBufLen) return 0;

  std::vector<std::uint8_t> received(data, data + size);
  // Forcing the flag sends any input into the extension decoder, whatever its first byte was.
  received[0] |= kFlagExtension;
  auto p = packet_new(received);
  if (p && decode_extension(*p, second)) {
    if (p->is_extension() || p->data_len() > kPacketBufLen) __builtin_trap();
  }

  std::vector<std::uint8_t> plain(data, data + size);
  // The extra room lets the packet grow during compression; the length is then set back to the
  // input's own size.
  plain.resize(size + kSendRoom);
  auto q = packet_new(plain);
  (void)q->set_data_len(size);
  auto c = compress_data_packet(Compressor::Lz4, *q, work);
  if (c && c->has_value()) {
    EnginePacket back = **c;
    if (!decode_extension(back, second)) __builtin_trap();
    // The length is compared first, so memcmp stays inside the decoded payload. Header bytes are
    // left out of the comparison.
    if (back.data_len() != size ||
        std::memcmp(back.payload().data(), data + kHeaderLen, size - kHeaderLen) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
