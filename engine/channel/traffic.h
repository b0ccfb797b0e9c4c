// Traffic statistics: bytes sent to and received from each peer, with a ring of one-second
// samples per peer. Present only when the configuration enables traffic counting.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace wexo {

class TrafficMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kHistoryLen = 100;

  struct Peer {
    std::uint64_t total = 0;
    std::uint64_t current = 0;
    Clock::time_point sample_start;
    std::deque<std::uint64_t> history;
  };

  TrafficMeter();
  void add(std::uint32_t ip, std::uint64_t n);
  std::uint64_t total() const;
  // A copy of one peer's record (absent peer: a zero record).
  Peer peer(std::uint32_t ip) const;

  void set_clock_for_test(Clock::time_point (*now)()) { now_ = now; }

 private:
  struct Record {
    std::uint64_t total = 0;
    std::unordered_map<std::uint32_t, Peer> peers;
  };
  // Guards `record_`.
  mutable std::mutex mu_;
  Record record_;
  Clock::time_point (*now_)();
};

using TrafficMeterPtr = std::shared_ptr<TrafficMeter>;

inline TrafficMeterPtr traffic_meter_new() {
  return std::make_shared<TrafficMeter>();
}
inline void traffic_meter_add(const TrafficMeterPtr& m, std::uint32_t ip, std::uint64_t n) {
  if (m) m->add(ip, n);
}

}  // namespace wexo
