// STUN answer reader: any datagram is decoded without reading out of bounds, and what it
// decodes to survives a round trip through the answer writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/nat/stun_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wexo::stun;
  auto m = decode_message(std::span(data, size));
  if (!m) return 0;
  AnswerSpec answer_spec{m->type, m->id, m->mapped, false, m->changed};
  std::array<std::uint8_t, 128> out{};
  const std::size_t n = encode_answer(answer_spec, out);
  auto again = decode_message(std::span<const std::uint8_t>(out.data(), n));
  if (!again || again->mapped != m->mapped || again->changed != m->changed) std::abort();
  return 0;
}
