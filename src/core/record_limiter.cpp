#include "src/core/record_limiter.h"

namespace zul::log {

RecordLimiter::Verdict RecordLimiter::admit(std::string_view source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(std::string(source));
  if (it == counts_.end()) {
    // Many sources at once (a spoofing flood): forget the old ones rather than grow without end.
    if (counts_.size() >= max_sources_) {
      std::erase_if(counts_, [&](const auto& e) { return now - e.second.start >= window_; });
      if (counts_.size() >= max_sources_) counts_.clear();
    }
    it = counts_.emplace(std::string(source), Count{now, 0, 0}).first;
  }
  Count& c = it->second;
  if (now - c.start >= window_) {
    c.start = now;
    c.written = 0;
  }
  if (c.written >= per_window_) {
    ++c.left_out;
    return {};
  }
  ++c.written;
  Verdict v{true, c.left_out};
  c.left_out = 0;
  return v;
}

}  // namespace zul::log
