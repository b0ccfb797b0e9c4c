#include "engine/tun_tap_device/seal_pool.h"

#include <algorithm>
#include <cstring>

#include "engine/util/thread.h"

namespace wexo {

using namespace std::chrono_literals;

void SealBatch::add(std::span<const std::uint8_t> packet, std::size_t data_len, std::uint32_t dst,
                    bool broadcast) {
  if (count == slots.size()) slots.emplace_back();
  Slot& s = slots[count++];
  // resize keeps the capacity, so a reused slot allocates only for a larger packet than before.
  s.bytes.resize(data_len + kSendRoom);
  std::memcpy(s.bytes.data(), packet.data(), data_len);
  s.data_len = data_len;
  s.dst = dst;
  s.broadcast = broadcast;
  s.sealed_len = 0;
}

void SealBatch::seal(const Cipher& cipher) {
  for (std::size_t i = 0; i < count; ++i) {
    Slot& s = slots[i];
    auto p = EnginePacket::make(s.bytes);
    if (!p || !p->set_data_len(s.data_len)) continue;
    if (encrypt_ipv4(cipher, *p)) s.sealed_len = p->data_len();
  }
}

struct SealPool::Shared {
  explicit Shared(const Cipher& c) : cipher(c) {}
  const Cipher cipher;  // the prototype each worker copies
  std::mutex mu;
  std::condition_variable work_cv;  // a batch was queued, or the pool is ending
  std::condition_variable done_cv;  // a batch was sealed, or a worker ended
  std::deque<SealBatchPtr> queue;
  std::size_t running = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void worker_main(const std::shared_ptr<SealPool::Shared>& sh, std::chrono::milliseconds idle_exit);

}  // namespace

SealPool::SealPool(const Cipher& cipher, std::size_t max_workers,
                   std::chrono::milliseconds idle_exit)
    : shared_(std::make_shared<Shared>(cipher)), max_workers_(max_workers), idle_exit_(idle_exit) {}

SealPool::~SealPool() {
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->work_cv.notify_all();
  // The workers hold the shared state themselves, so one that is slow to end touches nothing of
  // ours; the wait only keeps an engine's stop from leaving threads behind.
  shared_->done_cv.wait_for(lock, 2s, [&] { return shared_->running == 0; });
}

std::size_t SealPool::workers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

bool SealPool::submit(const SealBatchPtr& batch) {
  if (max_workers_ == 0) return false;
  std::unique_lock lock(shared_->mu);
  if (shared_->stopping) return false;
  batch->sealed = false;
  shared_->queue.push_back(batch);
  if (shared_->idle >= shared_->queue.size()) {
    shared_->work_cv.notify_one();
    return true;
  }
  if (shared_->running < max_workers_) {
    ++shared_->running;
    lock.unlock();
    auto sh = shared_;
    const auto idle_exit = idle_exit_;
    if (spawn_named("tunSealW", [sh, idle_exit] { worker_main(sh, idle_exit); })) return true;
    lock.lock();
    --shared_->running;
  }
  if (shared_->running > 0) {
    shared_->work_cv.notify_one();
    return true;
  }
  // No worker at all: take the batch back for the caller to seal.
  auto it = std::find(shared_->queue.begin(), shared_->queue.end(), batch);
  if (it != shared_->queue.end()) shared_->queue.erase(it);
  return false;
}

void SealPool::wait(SealBatch& batch) {
  std::unique_lock lock(shared_->mu);
  shared_->done_cv.wait(lock, [&] { return batch.sealed; });
}

std::size_t SealPool::default_workers(unsigned cores) {
  if (cores < 2) return 0;
  return std::clamp<std::size_t>(cores / 2, 1, 4);
}

namespace {

void worker_main(const std::shared_ptr<SealPool::Shared>& sh, std::chrono::milliseconds idle_exit) {
  // Each worker encrypts with its own copy: a cipher object is used by one thread at a time.
  const Cipher cipher = sh->cipher;
  std::unique_lock lock(sh->mu);
  for (;;) {
    ++sh->idle;
    const bool woke =
        sh->work_cv.wait_for(lock, idle_exit, [&] { return sh->stopping || !sh->queue.empty(); });
    --sh->idle;
    if (sh->stopping || !woke) break;
    SealBatchPtr batch = std::move(sh->queue.front());
    sh->queue.pop_front();
    lock.unlock();
    batch->seal(cipher);
    lock.lock();
    batch->sealed = true;
    sh->done_cv.notify_all();
  }
  // Batches still queued when the last worker leaves are sealed here, so no waiter hangs.
  while (sh->running == 1 && !sh->queue.empty()) {
    SealBatchPtr batch = std::move(sh->queue.front());
    sh->queue.pop_front();
    lock.unlock();
    batch->seal(cipher);
    lock.lock();
    batch->sealed = true;
  }
  --sh->running;
  sh->done_cv.notify_all();
}

}  // namespace

}  // namespace wexo
