// The send queue of a TCP connection and the batched frame reader, without sockets: frames go
// in and out whole and in order, the bounds hold, a waiting producer is released by the writer,
// and a stream cut anywhere gives the same packets.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <random>
#include <thread>

#include "engine/channel/sender.h"
#include "engine/channel/tcp_frame.h"
#include "engine/protocol/packet.h"

namespace wexo {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> packet_of(std::size_t len, std::uint8_t seed) {
  std::vector<std::uint8_t> p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 31);
  return p;
}

// Splits a run of frames back into packets with the reader under test's own rules.
std::vector<std::vector<std::uint8_t>> frames_in(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::size_t len =
        (std::size_t{bytes[at + 1]} << 16) | (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    EXPECT_EQ(bytes[at], 0);
    out.emplace_back(bytes.begin() + at + 4, bytes.begin() + at + 4 + len);
    at += 4 + len;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

TEST(FrameQueue, FramesComeOutWholeInOrderAndTheWriterIsWokenOnlyFromEmpty) {
  FrameQueue q(4096);
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  std::vector<std::uint8_t> batch;
  bool oversize = false;
  EXPECT_FALSE(q.take(batch, oversize));  // the writer now sleeps
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t i = 0; i < 5; ++i) {
    sent.push_back(packet_of(20 + i, i));
    EXPECT_EQ(q.push(sent.back()), FrameQueue::Push::Ok);
  }
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(q.take(batch, oversize));
  EXPECT_FALSE(oversize);
  EXPECT_EQ(frames_in(batch), sent);
  // Taken, but not asleep yet: a push needs no wake-up.
  EXPECT_EQ(q.push(sent[0]), FrameQueue::Push::Ok);
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(q.take(batch, oversize));
  EXPECT_FALSE(q.take(batch, oversize));
  q.close();
  EXPECT_EQ(wakes, 2);  // a sleeping writer learns of the close
  EXPECT_FALSE(q.is_open());
}

TEST(FrameQueue, BoundInBytesButAnEmptyQueueTakesAnyFrame) {
  FrameQueue q(100);
  auto big = packet_of(300, 1);
  EXPECT_EQ(q.push(big), FrameQueue::Push::Ok);
  EXPECT_EQ(q.push(packet_of(12, 2)), FrameQueue::Push::Full);
  std::vector<std::uint8_t> batch;
  bool oversize = false;
  ASSERT_TRUE(q.take(batch, oversize));
  EXPECT_EQ(batch.size(), 304u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(q.push(packet_of(12, 3)), FrameQueue::Push::Ok) << i;
  EXPECT_EQ(q.push(packet_of(12, 3)), FrameQueue::Push::Full);  // 6 * 16 = 96, 112 > 100
}

// A packet with the given protocol byte (service 1, error 2, control 3, data 4 and 5).
std::vector<std::uint8_t> packet_with_protocol(std::size_t len, std::uint8_t protocol) {
  auto p = packet_of(len, 7);
  p[1] = protocol;
  return p;
}

// Bulk data that fills a queue leaves room for control packets, up to the reserve; data is
// still bounded as before, and control frames keep their place among the data frames.
TEST(FrameQueue, ControlPacketsFindRoomInAQueueThatDataFilled) {
  constexpr std::size_t kLimit = 1000, kReserve = 200;
  FrameQueue q(kLimit, kReserve);
  std::size_t data = 0;
  while (q.push(packet_with_protocol(96, 4)) == FrameQueue::Push::Ok) ++data;
  EXPECT_EQ(data, 10u);  // 10 * 100 bytes of frames
  EXPECT_EQ(q.push(packet_with_protocol(96, 5)), FrameQueue::Push::Full);
  for (std::uint8_t proto : {1, 2, 3}) {
    EXPECT_EQ(q.push(packet_with_protocol(46, proto)), FrameQueue::Push::Ok) << int{proto};
  }
  EXPECT_EQ(q.push(packet_with_protocol(46, 3)), FrameQueue::Push::Ok);  // 1200: the reserve's end
  EXPECT_EQ(q.push(packet_with_protocol(12, 3)), FrameQueue::Push::Full);
  EXPECT_EQ(q.push(packet_with_protocol(12, 4)), FrameQueue::Push::Full);
  std::vector<std::uint8_t> batch;
  bool oversize = false;
  ASSERT_TRUE(q.take(batch, oversize));
  auto frames = frames_in(batch);
  ASSERT_EQ(frames.size(), 14u);
  EXPECT_EQ(frames[10][1], 1);
  EXPECT_EQ(frames[13][1], 3);
  EXPECT_EQ(q.push(packet_with_protocol(96, 4)), FrameQueue::Push::Ok);
}

// A packet starting as its sender writes it.
std::vector<std::uint8_t> packet_as(HeaderStart h, std::size_t len = 40) {
  auto p = packet_of(len, 3);
  p[0] = h.b0;
  p[1] = h.protocol;
  p[2] = h.sub_type;
  p[3] = h.ttl;
  return p;
}

TEST(FrameQueue, KindsOfQueuedPackets) {
  namespace hs = header_start;
  const std::pair<HeaderStart, QueuedKind> cases[] = {
      {hs::kIpv4Data, QueuedKind::Data},
      {hs::kWireGuardIpv4, QueuedKind::Data},
      {hs::kBroadcastExcept, QueuedKind::Data},
      {hs::kPing, QueuedKind::Ping},
      {hs::kPong, QueuedKind::Pong},
      {hs::kPunchRequest, QueuedKind::Punch},
      {hs::kPunchResponse, QueuedKind::Punch},
      {hs::kPeerTurnPunch, QueuedKind::PeerTurn},
      {hs::kAddrResponse, QueuedKind::Address},
      {hs::kHandshakeRequest, QueuedKind::Service},
      {hs::kClientStatusInfo, QueuedKind::Service},
      {{0x02, 2, 1, 0xFF}, QueuedKind::Error},
      {{0x02, 3, 99, 0xFF}, QueuedKind::Other},
      {{0x02, 77, 1, 0xFF}, QueuedKind::Other},
  };
  for (const auto& [start, kind] : cases) {
    EXPECT_EQ(queued_kind(packet_as(start)), kind)
        << int{start.protocol} << "/" << int{start.sub_type};
  }
  EXPECT_EQ(queued_kind(std::vector<std::uint8_t>{0x02, 3}), QueuedKind::Other);
}

// Captures the queue's log lines.
struct QueueLog {
  std::shared_ptr<spdlog::logger> logger = log::target("wexo::channel::sender");
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  QueueLog() {
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
  }
  ~QueueLog() { logger->sinks().pop_back(); }
  std::vector<std::string> lines() {
    auto out = sink->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
};

// A full queue counts what it refuses by kind, each push or batch that had to wait, and logs the
// first of each kind in a second at once (the later ones only counted until the next second).
TEST(FrameQueue, RefusalsAreCountedAndLoggedByKind) {
  QueueLog log;
  FrameQueue q(1000, 100);
  while (q.push(packet_as(header_start::kIpv4Data, 96)) == FrameQueue::Push::Ok) {
  }
  EXPECT_EQ(q.dropped(QueuedKind::Data), 1u);
  EXPECT_EQ(q.push(packet_as(header_start::kIpv4Data, 96)), FrameQueue::Push::Full);
  EXPECT_EQ(q.push(packet_as(header_start::kPong, 96)), FrameQueue::Push::Ok);  // the reserve
  EXPECT_EQ(q.push(packet_as(header_start::kPong, 96)), FrameQueue::Push::Full);
  EXPECT_EQ(q.push(packet_as(header_start::kPong, 96)), FrameQueue::Push::Full);
  EXPECT_EQ(q.push_wait(packet_as(header_start::kPing, 96), 5ms), FrameQueue::Push::Full);
  std::vector<std::uint8_t> batch;
  for (int i = 0; i < 3; ++i) {
    auto p = packet_as(header_start::kIpv4Data, 60);
    auto head = *tcp_frame_header(p.size());
    batch.insert(batch.end(), head.begin(), head.end());
    batch.insert(batch.end(), p.begin(), p.end());
  }
  EXPECT_EQ(q.push_frames_wait(batch, 5ms), FrameQueue::Push::Full);
  EXPECT_EQ(q.dropped(QueuedKind::Data), 5u);
  EXPECT_EQ(q.dropped(QueuedKind::Pong), 2u);
  EXPECT_EQ(q.dropped(QueuedKind::Ping), 1u);
  EXPECT_EQ(q.dropped(QueuedKind::Service), 0u);
  EXPECT_EQ(q.waited(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "通道已满，丢弃data包 累计=1", "通道已满，丢弃pong包 累计=1",
                             "通道已满，等待发送 累计=1次", "通道已满，丢弃ping包 累计=1"}));
  // A push that finds room at once waited for nothing.
  std::vector<std::uint8_t> out;
  bool oversize = false;
  ASSERT_TRUE(q.take(out, oversize));
  EXPECT_EQ(q.push_wait(packet_as(header_start::kPing, 96), 5ms), FrameQueue::Push::Ok);
  EXPECT_EQ(q.waited(), 2u);
}

TEST(FrameQueue, AbandonClosesAndIsToldToTheWriter) {
  FrameQueue q(1000);
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  std::vector<std::uint8_t> batch;
  bool oversize = false;
  EXPECT_FALSE(q.take(batch, oversize));
  EXPECT_FALSE(q.abandoned());
  q.abandon();
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(q.is_open());
  EXPECT_TRUE(q.abandoned());
  EXPECT_EQ(q.push(packet_with_protocol(20, 3)), FrameQueue::Push::Closed);
  // A plain close is not an abandonment.
  FrameQueue plain(1000);
  plain.close();
  EXPECT_FALSE(plain.abandoned());
}

TEST(FrameQueue, TooLongPacketEndsTheQueueAfterTheFramesBeforeIt) {
  FrameQueue q(1 << 20);
  EXPECT_EQ(q.push(packet_of(12, 1)), FrameQueue::Push::Ok);
  // Only the length matters for the check; the bytes are never read.
  std::vector<std::uint8_t> huge(0x1000000);
  EXPECT_EQ(q.push(huge), FrameQueue::Push::Ok);
  EXPECT_EQ(q.push(packet_of(12, 2)), FrameQueue::Push::Closed);
  std::vector<std::uint8_t> batch;
  bool oversize = true;
  ASSERT_TRUE(q.take(batch, oversize));
  EXPECT_FALSE(oversize);
  EXPECT_EQ(frames_in(batch).size(), 1u);
  ASSERT_TRUE(q.take(batch, oversize));
  EXPECT_TRUE(oversize);
  EXPECT_TRUE(batch.empty());
}

// Producers that wait for room lose nothing: every frame arrives once, in each producer's order.
// Frames built by a batch, back to back.
std::vector<std::uint8_t> frames_of(std::initializer_list<std::size_t> lens, std::uint8_t seed,
                                    std::vector<std::vector<std::uint8_t>>* packets = nullptr) {
  std::vector<std::uint8_t> out;
  for (std::size_t len : lens) {
    auto p = packet_of(len, seed++);
    auto head = *tcp_frame_header(p.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), p.begin(), p.end());
    if (packets) packets->push_back(p);
  }
  return out;
}

TEST(FrameQueue, BatchesGoInWholeOrNotAtAll) {
  // Into an empty queue any batch; behind queued frames only when all of it fits, else it waits
  // and is refused at the deadline, unchanged; a closed queue refuses it.
  FrameQueue q(4096);
  std::vector<std::vector<std::uint8_t>> sent;
  auto a = frames_of({100, 200}, 1, &sent);
  EXPECT_EQ(q.push_frames_wait(a, 0us), FrameQueue::Push::Ok);
  EXPECT_TRUE(a.empty());
  auto b = frames_of({3000}, 7, &sent);  // 308 + 3004 <= 4096
  EXPECT_EQ(q.push_frames_wait(b, 0us), FrameQueue::Push::Ok);
  auto c = frames_of({1000}, 9);  // 3312 + 1004 > 4096
  const auto c_before = c;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.push_frames_wait(c, 20ms), FrameQueue::Push::Full);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_EQ(c, c_before);
  std::vector<std::uint8_t> out;
  bool oversize = false;
  ASSERT_TRUE(q.take(out, oversize));
  EXPECT_EQ(frames_in(out), sent);
  auto big = frames_of({5000}, 3);  // larger than the bound: an empty queue takes it
  EXPECT_EQ(q.push_frames_wait(big, 0us), FrameQueue::Push::Ok);
  q.close();
  EXPECT_EQ(q.push_frames_wait(c, 0us), FrameQueue::Push::Closed);
  EXPECT_EQ(c, c_before);
}

TEST(FrameQueue, QueueSizedBatchIsSwappedInAndAWaitingOneReleased) {
  FrameQueue q;  // the default bound
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint8_t> a;
  a.reserve(kPacketQueueBytes + kControlReserveBytes);
  auto fa = frames_of({1400, 1400, 60}, 1, &sent);
  a.insert(a.end(), fa.begin(), fa.end());
  EXPECT_EQ(q.push_frames_wait(a, 0us), FrameQueue::Push::Ok);
  EXPECT_TRUE(a.empty());
  // Fill the queue so that the next batch must wait for the writer.
  std::vector<std::uint8_t> fill = frames_of({64000, 64000, 64000, 64000}, 5, &sent);
  EXPECT_EQ(q.push_frames_wait(fill, 0us), FrameQueue::Push::Ok);
  auto late = frames_of({1400, 1400, 1400}, 9, &sent);  // 258,876 + 4,212 > 262,144
  EXPECT_EQ(q.push_frames_wait(late, 0us), FrameQueue::Push::Full);
  std::thread writer([&q] {
    std::this_thread::sleep_for(50ms);
    std::vector<std::uint8_t> first;
    bool oversize = false;
    q.take(first, oversize);
  });
  EXPECT_EQ(q.push_frames_wait(late, 5s), FrameQueue::Push::Ok);
  writer.join();
  std::vector<std::uint8_t> out;
  bool oversize = false;
  ASSERT_TRUE(q.take(out, oversize));
  EXPECT_EQ(frames_in(out), std::vector<std::vector<std::uint8_t>>(sent.end() - 3, sent.end()));
}

TEST(FrameQueue, WaitingProducersAreReleasedByTheWriter) {
  FrameQueue q(2048);
  constexpr int kProducers = 3, kEach = 2000;
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::uint8_t> packet(12 + i % 200, 0);
        packet[0] = static_cast<std::uint8_t>(p);
        packet[1] = static_cast<std::uint8_t>(i >> 8);
        packet[2] = static_cast<std::uint8_t>(i);
        if (q.push_wait(packet, 5s) != FrameQueue::Push::Ok) ++refused;
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int got = 0;
  std::vector<std::uint8_t> batch;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (got < kProducers * kEach && std::chrono::steady_clock::now() < limit) {
    bool oversize = false;
    if (!q.take(batch, oversize)) {
      std::this_thread::yield();
      continue;
    }
    for (const auto& f : frames_in(batch)) {
      const int p = f[0], i = (f[1] << 8) | f[2];
      ASSERT_LT(p, kProducers);
      EXPECT_EQ(i, next[p]);
      next[p] = i + 1;
      EXPECT_EQ(f.size(), std::size_t(12 + i % 200));
      ++got;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(got, kProducers * kEach);
}

std::vector<std::uint8_t> frame(std::size_t len, std::uint8_t seed, std::uint8_t marker = 0) {
  std::vector<std::uint8_t> f{marker, std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                              std::uint8_t(len)};
  auto p = packet_of(len, seed);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// Feeds `stream` to a TcpFrameBuffer in the given pieces; the packets it handed out, or the
// error it stopped on.
struct Fed {
  std::vector<std::vector<std::uint8_t>> packets;
  std::optional<FrameError> error;
};
Fed feed(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts) {
  TcpFrameBuffer buf;
  Fed out;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t upto = i < cuts.size() ? cuts[i] : stream.size();
    while (at < upto) {
      auto space = buf.space();
      std::size_t n = std::min(space.size(), upto - at);
      std::copy_n(stream.begin() + at, n, space.begin());
      buf.commit(n);
      at += n;
      for (;;) {
        auto next = buf.next();
        if (std::holds_alternative<TcpFrameBuffer::NeedMore>(next)) break;
        if (auto* e = std::get_if<FrameError>(&next)) {
          out.error = *e;
          return out;
        }
        auto p = std::get<std::span<std::uint8_t>>(next);
        out.packets.emplace_back(p.begin(), p.end());
      }
    }
  }
  return out;
}

TEST(TcpFrameBuffer, FramesSplitAtEveryByteComeOutWhole) {
  const std::vector<std::size_t> sizes{12, 40, 1400, 13, 65536, 12};
  std::vector<std::uint8_t> stream;
  std::vector<std::vector<std::uint8_t>> want;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto f = frame(sizes[i], static_cast<std::uint8_t>(i));
    stream.insert(stream.end(), f.begin(), f.end());
    want.emplace_back(f.begin() + 4, f.end());
  }
  // One cut at every byte (the long frame's inside in steps, to keep the run short), and
  // every byte on its own around the frame boundaries.
  for (std::size_t cut = 0; cut <= stream.size(); cut += (cut > 1500 && cut < 67000) ? 97 : 1) {
    auto got = feed(stream, {cut});
    ASSERT_FALSE(got.error) << "cut " << cut;
    ASSERT_EQ(got.packets, want) << "cut " << cut;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < 1500; ++i) every.push_back(i);
  EXPECT_EQ(feed(stream, every).packets, want);
}

TEST(TcpFrameBuffer, BadHeaderEndsTheStreamAfterTheGoodFramesBeforeIt) {
  struct Case {
    std::size_t len;
    std::uint8_t marker;
    FrameError error;
  };
  const Case cases[] = {{11, 0, FrameError::BadLength},
                        {65537, 0, FrameError::BadLength},
                        {12, 1, FrameError::BadMarker}};
  for (const auto& c : cases) {
    auto stream = frame(20, 1);
    auto bad = frame(c.len, 2, c.marker);
    // Only the bad frame's header: the error must not wait for a body that never comes.
    stream.insert(stream.end(), bad.begin(), bad.begin() + 4);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      auto got = feed(stream, {cut});
      ASSERT_TRUE(got.error) << c.len << " cut " << cut;
      EXPECT_EQ(*got.error, c.error);
      EXPECT_EQ(got.packets.size(), 1u);
    }
  }
}

// Against the byte-at-a-time reader on random streams of valid frames, read in random pieces.
TEST(TcpFrameBuffer, AgreesWithTheIncrementalReader) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 200; ++i) {
      auto f = frame(12 + rng() % 3000, static_cast<std::uint8_t>(rng()));
      stream.insert(stream.end(), f.begin(), f.end());
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < stream.size(); at += 1 + rng() % 70000) cuts.push_back(at);
    auto got = feed(stream, cuts);
    TcpFrameReader ref;
    std::vector<std::vector<std::uint8_t>> want;
    std::span<const std::uint8_t> in(stream);
    while (!in.empty()) {
      auto r = ref.put(in);
      ASSERT_TRUE(std::holds_alternative<TcpFrameReader::Consumed>(r));
      want.emplace_back(ref.packet().begin(), ref.packet().end());
      in = in.subspan(std::get<TcpFrameReader::Consumed>(r).bytes);
    }
    EXPECT_EQ(got.packets, want) << round;
  }
}

}  // namespace
}  // namespace wexo
