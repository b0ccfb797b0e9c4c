// The adapter's outbound packets of one read burst, gathered for a worker of the engine's
// cipher pool to encrypt while the read thread goes on reading, and the order that sends the
// batches in the order they were gathered, whichever thread sealed them, so the packets of one
// flow leave in the order they were read. A worker does exactly the encryption the read thread
// would have done, so the wire format is untouched.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/cipher/cipher_pool.h"
#include "engine/core/device.h"

namespace wexo {

class SealOrder;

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

  // Takes one prepared packet into the next slot: as it lies when it was prepared in the slot
  // room() gave, else (elsewhere, or compressed into another buffer) copied there.
  void add(std::span<const std::uint8_t> packet, std::uint32_t dst, bool broadcast);
  // The next slot's bytes, `len` long with kSendRoom behind, for a packet to be read and
  // prepared where it is to stay. Until add() the slot is not counted.
  std::span<std::uint8_t> room(std::size_t len);
  // Encrypts the first `count` slots, then hands the batch to its order, if it has one.
  void run(const Cipher& cipher) override;

 private:
  friend class SealOrder;
  SealOrder* order_ = nullptr;
  bool sealed_ = false;  // guarded by the order's mutex
};
using SealBatchPtr = std::shared_ptr<SealBatch>;

// Sends sealed batches in the order they were added. The thread that seals the oldest unsent
// batch sends it, and then every later batch already sealed; a batch sealed before its turn is
// left for that thread. So a worker sends what it sealed while the data is still in its cache,
// and the read thread neither waits for it nor copies its output.
class SealOrder {
 public:
  // Called for one batch at a time, never for two at once, oldest first.
  using SendFn = std::function<void(SealBatch&)>;
  explicit SealOrder(SendFn send) : send_(std::move(send)) {}
  SealOrder(const SealOrder&) = delete;
  SealOrder& operator=(const SealOrder&) = delete;

  // Takes `b` in as the newest batch; before anyone seals it.
  void add(SealBatchPtr b);
  // On the thread that sealed `b` (SealBatch::run calls it).
  void sealed(SealBatch& b);

  // Batches added and not yet sent.
  std::size_t unsent() const;
  // The oldest and the newest unsent batch, or null.
  SealBatchPtr oldest() const;
  SealBatchPtr newest() const;
  // Blocks until at most `n` batches are unsent.
  void wait_until_unsent(std::size_t n);
  // Moves the batches sent since the last call to `out`, emptied for reuse. A batch sent by
  // another thread may still be on its way out of its sealer's run, so the pool's own done mark
  // (CipherPool::done, wait) says nothing of a batch in an order: only the order does.
  void take_sent(std::vector<SealBatchPtr>& out);

 private:
  const SendFn send_;
  mutable std::mutex mu_;
  std::condition_variable sent_cv_;
  std::deque<SealBatchPtr> unsent_;  // oldest first
  std::vector<SealBatchPtr> sent_;
  bool sending_ = false;  // a thread is sending the oldest batches
};

}  // namespace wexo
