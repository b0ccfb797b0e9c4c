// A bound on the log records that outside parties can cause. A peer that sends thousands of
// nudges, junk datagrams at the engine's port, or a local program that knocks at a listener would
// otherwise fill the log and push out everything before it, the start-up records first.
//
// Every such record has a kind (what happened) and a source (who caused it). Each source gets a
// few records of a kind per window, all sources together a few more, and all kinds of one limiter
// a fixed number; the rest are left out and counted. The whole loopback range is one source (any
// local program can use every address of 127.0.0.0/8), and so is an IPv6 /64 (one host holds it
// all). The record's text is cut to a few hundred bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace wexo::log {

// The cap of any record's text; outside text comes through escaped and cut to it.
inline constexpr std::size_t kMaxRecordText = 4096;
// The cap of a record that outside input causes.
inline constexpr std::size_t kMaxOutsideRecordText = 320;

// Control characters escaped (a line break in a name cannot forge a log line) and the text cut
// to `limit` bytes at a character boundary, with a note of the original length.
std::string safe_record_text(std::string_view text, std::size_t limit = kMaxRecordText);

// The source an address counts as: "本机" for loopback, the /64 for IPv6, else the address.
std::string record_source(const boost::asio::ip::address& a);

class RecordLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Shares {
    std::size_t per_source = 10;  // records of one kind from one source, per window
    std::size_t per_kind = 30;    // records of one kind from all sources, per window
    std::size_t total = 60;       // records of every kind, per window
    Clock::duration window = std::chrono::seconds(60);
    std::size_t max_sources = 1024;  // per kind; more share one "其他来源" count
  };
  RecordLimiter() : RecordLimiter(Shares{}) {}
  explicit RecordLimiter(Shares shares) : shares_(shares) {}

  // What was left out of one kind in a window that has ended.
  struct LeftOut {
    std::string kind;
    std::uint64_t count = 0;
    std::size_t sources = 0;
    std::string top_source;  // the source with the most records left out
    std::uint64_t top_count = 0;
  };
  struct Verdict {
    bool write = false;
    // The first record of this kind left out in its window: a note says the cut has begun.
    bool cut_begins = false;
    // Windows ended since the last call, with records left out; one note each.
    std::vector<LeftOut> ended;
  };
  Verdict admit(std::string_view kind, std::string_view source,
                Clock::time_point now = Clock::now());

  const Shares& shares() const { return shares_; }
  // Forgets every count, as if nothing had been written yet (a test's fresh start).
  void clear();

 private:
  struct Source {
    std::size_t written = 0;
    std::uint64_t left_out = 0;
  };
  struct Kind {
    Clock::time_point start;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
    std::unordered_map<std::string, Source> sources;
  };
  void end_windows(Clock::time_point now, std::vector<LeftOut>& ended);

  Shares shares_;
  std::mutex mutex_;  // guards everything below
  std::map<std::string, Kind, std::less<>> kinds_;
  Clock::time_point total_start_;
  std::size_t total_written_ = 0;
};

}  // namespace wexo::log
