// TUN offload layer: any run of packets fed to the coalescer, and any header and packet fed to
// the segmenter, must never read out of bounds; every super-packet the coalescer writes stays
// within 64 KiB and cuts back into exactly the payload bytes that went into it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/linux/tun_offload.h"

namespace o = zul::platform::offload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < o::kVnetHdrLen) return 0;
  std::span<const std::uint8_t> in(data, size);
  // The segmenter on the input as one read: header, then packet.
  o::Segments segs;
  (void)o::segment(o::read_vnet_hdr(in.first<o::kVnetHdrLen>()), in.subspan(o::kVnetHdrLen), segs);
  std::size_t total = 0;
  for (auto len : segs.lengths) total += len;
  if (total != segs.bytes.size()) __builtin_trap();

  // The coalescer on the input cut into packets by 2-byte length prefixes.
  static o::Coalescer coalescer;
  coalescer = o::Coalescer{};
  static std::vector<std::uint8_t> whole;
  o::WriteFn write = [](const o::VirtioNetHdr& h, o::Parts parts) {
    whole.clear();
    for (const auto& part : parts) whole.insert(whole.end(), part.begin(), part.end());
    const std::span<const std::uint8_t> p(whole);
    if (p.size() > o::kMaxSuperPacket) __builtin_trap();
    if (h.gso_type != o::kGsoNone) {
      if (h.gso_size == 0 || h.hdr_len > p.size()) __builtin_trap();
      o::Segments back;
      if (!o::segment(h, p, back)) __builtin_trap();
      std::size_t payload = 0;
      for (auto len : back.lengths) payload += len - h.hdr_len;
      if (payload != p.size() - h.hdr_len) __builtin_trap();
    }
    return true;
  };
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>((in[0] << 8) | in[1], in.size() - 2);
    (void)coalescer.add(in.subspan(2, len), write);
    in = in.subspan(2 + len);
  }
  (void)coalescer.flush(write);
  return 0;
}
