// The adapter's outbound packets of one read burst, gathered for a worker of the engine's
// cipher pool to encrypt while the read thread goes on reading. The read thread sends batches
// in the order it gathered them, so the packets of one flow leave in the order they were read;
// a worker does exactly the encryption the read thread would have done, so the wire format is
// untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/cipher/cipher_pool.h"
#include "engine/core/device.h"

namespace wexo {

struct SealBatch final : CipherJob {
  // How many packets a batch holds at most, and the fewest worth a worker's hand-off (below it
  // the read thread encrypts them itself: a ping must not wait for a thread to wake).
  static constexpr std::size_t kMaxPackets = 64;
  static constexpr std::size_t kMinPackets = 4;

  struct Slot {
    // The packet (engine header in front) up to its data length, then kSendRoom for the tail.
    std::vector<std::uint8_t> bytes;
    std::size_t data_len = 0;
    std::uint32_t dst = 0;
    bool broadcast = false;
    // The packet's length once encrypted; 0 when encryption failed (the packet is dropped).
    std::size_t sealed_len = 0;
  };
  // Slots in use: the first `count`; the rest are kept for reuse.
  std::vector<Slot> slots;
  std::size_t count = 0;
  // The device record the packets were prepared with (where the server is, whether connected).
  CurrentDeviceInfo current;

  // Copies one prepared packet into the next slot.
  void add(std::span<const std::uint8_t> packet, std::uint32_t dst, bool broadcast);
  // Encrypts the first `count` slots.
  void run(const Cipher& cipher) override;
};
using SealBatchPtr = std::shared_ptr<SealBatch>;

}  // namespace wexo
