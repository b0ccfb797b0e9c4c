/*
 * Packets are gathered into reusable slots, encrypted in place, and sent batch by batch in the
 * order added, whichever thread finishes first. A batch is filled through room() and add(),
 * entered with SealOrder::add(), then run; run() ends in sealed(), which may send it on that same
 * thread. Sent batches return through take_sent() with their slots still allocated.
 */
#include "engine/tun_tap_device/seal_batch.h"

#include <cstring>

namespace wexo {

void SealBatch::add(std::span<const std::uint8_t> packet, std::uint32_t dst, bool broadcast) {
  const bool in_room = count < slots.size() && packet.data() == slots[count].bytes.data() &&
                       packet.size() + kSendRoom <= slots[count].bytes.size();
  if (!in_room) std::memcpy(room(packet.size()).data(), packet.data(), packet.size());
  Slot& s = slots[count++];
  s.data_len = packet.size();
  s.dst = dst;
  s.broadcast = broadcast;
  // A reused slot still holds its last length, which would pass for a successful encryption if
  // this one failed.
  s.sealed_len = 0;
}

std::span<std::uint8_t> SealBatch::room(std::size_t len) {
  if (count == slots.size()) slots.emplace_back();
  // resize keeps the capacity, so a reused slot allocates only for a larger packet than before.
  auto& bytes = slots[count].bytes;
  bytes.resize(len + kSendRoom);
  return bytes;
}

void SealBatch::run(const Cipher& cipher) {
  for (std::size_t i = 0; i < count; ++i) {
    Slot& s = slots[i];
    auto p = EnginePacket::make(s.bytes);
    if (!p || !p->set_data_len(s.data_len)) continue;
    if (encrypt_ipv4(cipher, *p)) s.sealed_len = p->data_len();
  }
  // Must stay last: once sealed, the batch may be sent and refilled by another thread.
  if (order_) order_->sealed(*this);
}

void SealOrder::add(SealBatchPtr b) {
  std::lock_guard lock(mu_);
  b->order_ = this;
  b->sealed_ = false;
  unsent_.push_back(std::move(b));
}

void SealOrder::sealed(SealBatch& b) {
  std::unique_lock lock(mu_);
  b.sealed_ = true;
  // The sending thread rechecks the front under this lock after its send, so it finds the mark
  // just set.
  if (sending_) return;
  // With A, B, C queued and B sealed first, B's thread stops at A; A's thread later sends A, then
  // B, and stops at C.
  while (!unsent_.empty() && unsent_.front()->sealed_) {
    sending_ = true;
    SealBatchPtr head = std::move(unsent_.front());
    unsent_.pop_front();
    lock.unlock();
    send_(*head);
    head->count = 0;
    head->order_ = nullptr;
    lock.lock();
    sent_.push_back(std::move(head));
    sending_ = false;
    sent_cv_.notify_all();
  }
  // Nothing of this object is touched past the unlock: a waiter that saw the last batch go may
  // end the order at once.
}

std::size_t SealOrder::unsent() const {
  std::lock_guard lock(mu_);
  return unsent_.size() + (sending_ ? 1 : 0);
}

SealBatchPtr SealOrder::oldest() const {
  std::lock_guard lock(mu_);
  return unsent_.empty() ? nullptr : unsent_.front();
}

SealBatchPtr SealOrder::newest() const {
  std::lock_guard lock(mu_);
  return unsent_.empty() ? nullptr : unsent_.back();
}

void SealOrder::wait_until_unsent(std::size_t n) {
  std::unique_lock lock(mu_);
  sent_cv_.wait(lock, [&] { return unsent_.size() + (sending_ ? 1 : 0) <= n; });
}

void SealOrder::take_sent(std::vector<SealBatchPtr>& out) {
  std::lock_guard lock(mu_);
  for (auto& b : sent_) out.push_back(std::move(b));
  sent_.clear();
}

}  // namespace wexo
