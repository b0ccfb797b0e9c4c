// Encryption of the adapter's outbound packets on a few worker threads, so that one engine's
// bulk traffic is not bound to the one thread that reads the adapter.
//
// The read loop gathers the packets of one read burst into a `SealBatch`, hands it to the pool
// and goes on reading; it sends batches strictly in the order it submitted them, each once its
// worker is done, so the packets of one flow leave in the order they were read. The wire format
// is untouched: a worker does exactly the encryption the read loop would have done.
//
// Workers start when a batch finds none idle (up to the cap) and end after a short idle spell,
// so an idle engine has no more threads than before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/cipher/cipher.h"
#include "engine/core/device.h"

namespace wexo {

struct SealBatch {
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
  void add(std::span<const std::uint8_t> packet, std::size_t data_len, std::uint32_t dst,
           bool broadcast);
  // Encrypts the first `count` slots with `cipher`.
  void seal(const Cipher& cipher);

  // Set by the pool once a worker sealed the batch; read and written under the pool's lock.
  bool sealed = false;
};
using SealBatchPtr = std::shared_ptr<SealBatch>;

class SealPool {
 public:
  // How many packets a batch holds at most, and the fewest worth a worker's hand-off (below it
  // the read loop encrypts them itself: a ping must not wait for a thread to wake).
  static constexpr std::size_t kBatchPackets = 64;
  static constexpr std::size_t kMinPackets = 4;

  // `cipher` is copied once per worker. With max_workers 0 the pool never starts a thread.
  SealPool(const Cipher& cipher, std::size_t max_workers,
           std::chrono::milliseconds idle_exit = std::chrono::milliseconds(500));
  // Waits (bounded) for the workers to end; batches not yet sealed stay unsealed.
  ~SealPool();
  SealPool(const SealPool&) = delete;
  SealPool& operator=(const SealPool&) = delete;

  std::size_t max_workers() const { return max_workers_; }
  // Threads running now (for reports and tests).
  std::size_t workers() const;
  // Queues a batch for a worker, starting one when none is idle. False when no worker could run
  // it (max_workers 0, or no thread could be started): the caller seals it itself.
  bool submit(const SealBatchPtr& batch);
  // Blocks until a submitted batch is sealed.
  void wait(SealBatch& batch);

  // Workers for this machine: half its cores, at least one where there are two, at most four.
  static std::size_t default_workers(unsigned cores);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t max_workers_;
  std::chrono::milliseconds idle_exit_;
};

}  // namespace wexo
