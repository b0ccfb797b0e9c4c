// A bound on the log records that outside parties can cause. A peer that sends thousands of
// nudges, or a local program that knocks at a listener, would otherwise fill the log and push
// out everything before it. Each source gets a few records per window; the records left out are
// counted and reported with the source's first record of a later window.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zul::log {

class RecordLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RecordLimiter(std::size_t per_window, Clock::duration window, std::size_t max_sources = 4096)
      : per_window_(per_window), window_(window), max_sources_(max_sources) {}

  struct Verdict {
    bool write = false;
    std::uint64_t left_out = 0;  // records of this source left out before this one
  };
  Verdict admit(std::string_view source, Clock::time_point now = Clock::now());

 private:
  struct Count {
    Clock::time_point start;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
  };
  std::size_t per_window_;
  Clock::duration window_;
  std::size_t max_sources_;
  std::mutex mutex_;  // guards counts_
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace zul::log
