#include "engine/tun_tap_device/seal_batch.h"

#include <cstring>

namespace wexo {

void SealBatch::add(std::span<const std::uint8_t> packet, std::uint32_t dst, bool broadcast) {
  if (count == slots.size()) slots.emplace_back();
  Slot& s = slots[count++];
  // resize keeps the capacity, so a reused slot allocates only for a larger packet than before.
  s.bytes.resize(packet.size() + kSendRoom);
  std::memcpy(s.bytes.data(), packet.data(), packet.size());
  s.data_len = packet.size();
  s.dst = dst;
  s.broadcast = broadcast;
  s.sealed_len = 0;
}

void SealBatch::run(const Cipher& cipher) {
  for (std::size_t i = 0; i < count; ++i) {
    Slot& s = slots[i];
    auto p = EnginePacket::make(s.bytes);
    if (!p || !p->set_data_len(s.data_len)) continue;
    if (encrypt_ipv4(cipher, *p)) s.sealed_len = p->data_len();
  }
}

}  // namespace wexo
