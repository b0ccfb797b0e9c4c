/*
 * Adds byte counts to a grand total and to a record per address, both under one mutex.
 */
#include "engine/channel/traffic.h"

namespace wexo {

TrafficMeter::TrafficMeter() : now_([] { return Clock::now(); }) {}

void TrafficMeter::add(std::uint32_t ip, std::uint64_t n) {
  std::lock_guard lock(mu_);
  record_.total += n;
  auto now = now_();
  auto [it, inserted] = record_.peers.try_emplace(ip);
  Peer& p = it->second;
  if (inserted) p.sample_start = now;
  p.total += n;
  p.current += n;
  // Samples close only when traffic arrives, so adds at 0 s and 5 s give one history entry holding
  // both, with no zeros for the gap.
  if (now - p.sample_start >= std::chrono::seconds(1)) {
    if (p.history.size() >= kHistoryLen) p.history.pop_front();
    p.history.push_back(p.current);
    p.current = 0;
    p.sample_start = now;
  }
}

std::uint64_t TrafficMeter::total() const {
  std::lock_guard lock(mu_);
  return record_.total;
}

TrafficMeter::Peer TrafficMeter::peer(std::uint32_t ip) const {
  std::lock_guard lock(mu_);
  auto it = record_.peers.find(ip);
  return it == record_.peers.end() ? Peer{} : it->second;
}

}  // namespace wexo
