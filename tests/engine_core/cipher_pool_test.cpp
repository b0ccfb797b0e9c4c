// The engine's cipher pool with the adapter's batches: every packet of every batch is sealed
// exactly as the read thread would seal it, batches come back whole to the order they were handed
// in, workers come under load and go when it passes, and a pool that cannot run a batch says so;
// and the order that sends sealed batches, whichever thread sealed them.
#include "engine/tun_tap_device/seal_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace wexo {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> data_packet(std::uint32_t seq, std::size_t payload) {
  std::vector<std::uint8_t> p(kHeaderLen + payload);
  p[0] = 2;
  p[1] = static_cast<std::uint8_t>(Protocol::IpTurn);
  p[2] = static_cast<std::uint8_t>(IpTurnProtocol::Ipv4);
  p[3] = 0x66;
  for (std::size_t i = kHeaderLen; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seq + i);
  p[kHeaderLen] = static_cast<std::uint8_t>(seq >> 8);
  p[kHeaderLen + 1] = static_cast<std::uint8_t>(seq);
  return p;
}

Cipher peer_cipher() {
  auto c = cipher_new_password(CipherModel::Chacha20Poly1305, std::string("pool password"),
                               std::string("finger token"));
  EXPECT_TRUE(c);
  return *c;
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(CipherPool, SealsEveryPacketOfEveryBatchInHandOrder) {
  const Cipher cipher = peer_cipher();
  const Cipher receiver = cipher;
  CipherPool pool(cipher, 3, "testSeal");
  std::deque<std::pair<std::uint32_t, SealBatchPtr>> in_flight;
  std::uint32_t next_seq = 0, expected_seq = 0;
  std::size_t checked = 0;
  auto check_oldest = [&] {
    auto [first_seq, b] = std::move(in_flight.front());
    in_flight.pop_front();
    pool.wait(*b);
    ASSERT_EQ(first_seq, expected_seq) << "batches come back in the order handed in";
    for (std::size_t i = 0; i < b->count; ++i) {
      auto& s = b->slots[i];
      ASSERT_GT(s.sealed_len, s.data_len) << "sealed packets carry the cipher's tail";
      auto p = EnginePacket::make(std::span(s.bytes).first(s.sealed_len));
      ASSERT_TRUE(p);
      ASSERT_TRUE(decrypt_ipv4(receiver, *p));
      const auto want = data_packet(expected_seq, s.data_len - kHeaderLen);
      ASSERT_EQ(p->data_len(), want.size());
      EXPECT_TRUE(std::equal(want.begin() + kHeaderLen, want.end(), p->payload().begin()))
          << "packet " << expected_seq;
      ++expected_seq;
      ++checked;
    }
  };
  // Sizes vary per batch, so slots reused from an earlier batch must take the new length.
  for (int round = 0; round < 120; ++round) {
    auto b = std::make_shared<SealBatch>();
    const std::uint32_t first = next_seq;
    const std::size_t count = 1 + round % SealBatch::kMaxPackets;
    for (std::size_t i = 0; i < count; ++i) {
      auto p = data_packet(next_seq++, 20 + (round * 37 + i * 101) % 1400);
      b->add(p, 0xC6336402, false);
    }
    ASSERT_TRUE(pool.submit(b));
    in_flight.emplace_back(first, b);
    if (in_flight.size() > 4) check_oldest();
  }
  while (!in_flight.empty()) check_oldest();
  EXPECT_EQ(checked, next_seq);
  EXPECT_LE(pool.workers(), 3u);
}

TEST(CipherPool, WorkersComeUnderLoadAndGoWhenItPasses) {
  CipherPool pool(peer_cipher(), 2, "testSeal", 50ms);
  EXPECT_EQ(pool.workers(), 0u) << "an idle pool has no thread";
  std::vector<SealBatchPtr> batches;
  for (int i = 0; i < 16; ++i) {
    auto b = std::make_shared<SealBatch>();
    for (int k = 0; k < 32; ++k) {
      auto p = data_packet(k, 1400);
      b->add(p, 1, false);
    }
    ASSERT_TRUE(pool.submit(b));
    batches.push_back(b);
  }
  EXPECT_GE(pool.workers(), 1u);
  EXPECT_LE(pool.workers(), 2u);
  for (auto& b : batches) pool.wait(*b);
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; })) << "idle workers end";
  // And come back for the next burst.
  auto b = std::make_shared<SealBatch>();
  auto p = data_packet(1, 100);
  b->add(p, 1, false);
  ASSERT_TRUE(pool.submit(b));
  pool.wait(*b);
  EXPECT_GT(b->slots[0].sealed_len, 0u);
}

TEST(CipherPool, WithoutWorkersTheCallerSeals) {
  CipherPool pool(peer_cipher(), 0, "testSeal");
  auto b = std::make_shared<SealBatch>();
  auto p = data_packet(7, 300);
  b->add(p, 1, false);
  EXPECT_FALSE(pool.submit(b));
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_EQ(CipherPool::default_workers(1), 0u);
  EXPECT_EQ(CipherPool::default_workers(2), 1u);
  EXPECT_EQ(CipherPool::default_workers(3), 1u);
  EXPECT_EQ(CipherPool::default_workers(4), 2u);
  EXPECT_EQ(CipherPool::default_workers(64), 2u);
}

// A job no worker has taken is run by the caller instead of waited for.
TEST(CipherPool, AJobStillQueuedIsRunByTheCaller) {
  struct Blocking final : CipherJob {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
    void run(const Cipher&) override {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  };
  const Cipher cipher = peer_cipher();
  CipherPool pool(cipher, 1, "testSeal");
  auto busy = std::make_shared<Blocking>();
  ASSERT_TRUE(pool.submit(busy));
  {
    std::unique_lock lock(busy->mu);
    ASSERT_TRUE(busy->cv.wait_for(lock, 5s, [&] { return busy->started; }));
  }
  auto queued = std::make_shared<SealBatch>();
  auto p = data_packet(3, 200);
  queued->add(p, 1, false);
  ASSERT_TRUE(pool.submit(queued));
  pool.run_or_wait(*queued, cipher);  // the only worker is held: this must not wait for it
  EXPECT_GT(queued->slots[0].sealed_len, 0u);
  EXPECT_TRUE(pool.done(*queued));
  // Taking back only what no worker has: the held job is left to its worker, without waiting.
  auto later = std::make_shared<SealBatch>();
  later->add(p, 1, false);
  ASSERT_TRUE(pool.submit(later));
  EXPECT_FALSE(pool.run_if_queued(*busy, cipher));
  EXPECT_TRUE(pool.run_if_queued(*later, cipher));
  EXPECT_TRUE(pool.done(*later));
  EXPECT_GT(later->slots[0].sealed_len, 0u);
  EXPECT_FALSE(pool.run_if_queued(*later, cipher)) << "it has run";
  {
    std::lock_guard lock(busy->mu);
    busy->release = true;
  }
  busy->cv.notify_all();
  pool.wait(*busy);
}

TEST(CipherPool, EndingWithBatchesQueuedLeavesNoWaiterHanging) {
  std::vector<SealBatchPtr> batches;
  {
    CipherPool pool(peer_cipher(), 1, "testSeal");
    for (int i = 0; i < 8; ++i) {
      auto b = std::make_shared<SealBatch>();
      for (int k = 0; k < 64; ++k) {
        auto p = data_packet(k, 1400);
        b->add(p, 1, false);
      }
      ASSERT_TRUE(pool.submit(b));
      batches.push_back(b);
    }
  }
  for (auto& b : batches) EXPECT_GT(b->slots[0].sealed_len, 0u) << "queued batches were sealed";
}

// A packet read and prepared in the slot room() gave is taken where it lies; one that ended up
// elsewhere (compressed into the work buffer) is copied over what was read there.
TEST(SealBatch, APacketPreparedInItsSlotStaysAndOneFromElsewhereIsCopied) {
  const Cipher cipher = peer_cipher();
  const Cipher receiver = cipher;
  SealBatch b;
  const auto read_one = data_packet(1, 300);
  auto room = b.room(read_one.size());
  std::copy(read_one.begin(), read_one.end(), room.begin());
  b.add(room.first(read_one.size()), 5, false);
  EXPECT_EQ(b.slots[0].bytes.data(), room.data()) << "taken where it lies";
  const auto read_two = data_packet(2, 500), compressed = data_packet(3, 120);
  room = b.room(read_two.size());
  std::copy(read_two.begin(), read_two.end(), room.begin());
  b.add(compressed, 6, false);
  ASSERT_EQ(b.count, 2u);
  b.run(cipher);
  const std::vector<std::uint8_t>* want[] = {&read_one, &compressed};
  for (std::size_t i = 0; i < 2; ++i) {
    auto& s = b.slots[i];
    auto p = EnginePacket::make(std::span(s.bytes).first(s.sealed_len));
    ASSERT_TRUE(p);
    ASSERT_TRUE(decrypt_ipv4(receiver, *p)) << i;
    ASSERT_EQ(p->data_len(), want[i]->size()) << i;
    EXPECT_TRUE(std::equal(want[i]->begin() + kHeaderLen, want[i]->end(), p->payload().begin()))
        << "slot " << i;
  }
  EXPECT_EQ(b.slots[1].dst, 6u);
}

// What an order sent, and whether two sends ever overlapped.
struct SendLog {
  std::mutex mu;
  std::vector<std::uint32_t> ids;  // each batch's first slot's destination, as sent
  std::vector<std::thread::id> by;
  std::atomic<int> in_send{0};
  std::atomic<bool> overlapped{false};
  SealOrder::SendFn fn() {
    return [this](SealBatch& b) {
      if (in_send.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      {
        std::lock_guard lock(mu);
        ids.push_back(b.slots[0].dst);
        by.push_back(std::this_thread::get_id());
      }
      in_send.fetch_sub(1);
    };
  }
};

SealBatchPtr batch_for(std::uint32_t id) {
  auto b = std::make_shared<SealBatch>();
  auto p = data_packet(id, 60);
  b->add(p, id, false);
  return b;
}

// Blocks until nothing is unsent, failing instead of hanging when a batch is never sent.
void expect_all_sent(SealOrder& order) {
  auto done = std::async(std::launch::async, [&] { order.wait_until_unsent(0); });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "batches left unsent: " << order.unsent();
    std::abort();  // the waiter would outlive the order
  }
}

TEST(SealOrder, BatchesSealedOnManyThreadsInAnyOrderGoOutOnceInTheirOwnOrder) {
  const Cipher cipher = peer_cipher();
  SendLog log;
  SealOrder order(log.fn());
  constexpr std::uint32_t kBatches = 300;
  std::vector<SealBatchPtr> batches;
  for (std::uint32_t i = 0; i < kBatches; ++i) {
    batches.push_back(batch_for(i));
    order.add(batches.back());
  }
  EXPECT_EQ(order.unsent(), kBatches);
  std::vector<std::uint32_t> pick(kBatches);
  for (std::uint32_t i = 0; i < kBatches; ++i) pick[i] = i;
  std::shuffle(pick.begin(), pick.end(), std::mt19937(7));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> sealers;
  for (int t = 0; t < 4; ++t) {
    sealers.emplace_back([&] {
      const Cipher own = cipher;
      for (std::size_t i; (i = next.fetch_add(1)) < kBatches;) batches[pick[i]]->run(own);
    });
  }
  for (auto& t : sealers) t.join();
  expect_all_sent(order);
  EXPECT_FALSE(log.overlapped) << "two batches were being sent at once";
  ASSERT_EQ(log.ids.size(), kBatches) << "every batch goes out exactly once";
  for (std::uint32_t i = 0; i < kBatches; ++i) ASSERT_EQ(log.ids[i], i) << "out of order";
  std::vector<SealBatchPtr> sent;
  order.take_sent(sent);
  EXPECT_EQ(sent.size(), kBatches);
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](auto& b) { return b->count == 0; }))
      << "a sent batch comes back empty, for reuse";
  for (auto& b : sent) EXPECT_GT(b->slots[0].sealed_len, 0u);
}

// A batch sealed before its turn waits, and the thread that sends the one before it sends it.
TEST(SealOrder, ABatchSealedEarlyGoesOutWithTheOneBeforeIt) {
  const Cipher cipher = peer_cipher();
  SendLog log;
  SealOrder order(log.fn());
  auto first = batch_for(1), second = batch_for(2), third = batch_for(3);
  order.add(first);
  order.add(second);
  order.add(third);
  second->run(cipher);
  EXPECT_TRUE(log.ids.empty()) << "not its turn";
  EXPECT_EQ(order.unsent(), 3u);
  EXPECT_EQ(order.oldest(), first);
  EXPECT_EQ(order.newest(), third);
  std::thread::id sealer;
  std::thread([&] {
    const Cipher own = cipher;
    sealer = std::this_thread::get_id();
    first->run(own);
  }).join();
  ASSERT_EQ(log.ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(log.by[1], sealer) << "the early batch went out with the first";
  EXPECT_EQ(order.unsent(), 1u);
  EXPECT_EQ(order.oldest(), third);
  third->run(cipher);
  expect_all_sent(order);
  EXPECT_EQ(log.ids.back(), 3u);
  EXPECT_EQ(order.oldest(), nullptr);
}

}  // namespace
}  // namespace wexo
