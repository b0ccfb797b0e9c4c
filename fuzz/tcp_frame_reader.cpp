// TcpFrame reader: any byte stream, fed in pieces whose sizes come from the input itself, must
// give whole packets within the limits, need-more or an error, and never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/channel/tcp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static wexo::TcpFrameReader reader;
  reader = wexo::TcpFrameReader{};
  const std::size_t step = 1 + data[0] % 64;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  while (!in.empty()) {
    auto piece = in.first(std::min(step, in.size()));
    while (!piece.empty()) {
      auto r = reader.put(piece);
      if (std::holds_alternative<wexo::FrameError>(r)) return 0;
      if (std::holds_alternative<wexo::TcpFrameReader::NeedMore>(r)) break;
      auto n = std::get<wexo::TcpFrameReader::Consumed>(r).bytes;
      auto p = reader.packet();
      if (p.size() < wexo::kTcpFrameMinRead || p.size() > wexo::kTcpFrameMaxRead) __builtin_trap();
      piece = piece.subspan(n);
    }
    in = in.subspan(std::min(step, in.size()));
  }
  return 0;
}
