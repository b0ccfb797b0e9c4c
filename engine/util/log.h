// Engine logging: one spdlog logger per log target (the engine module path, such as
// "wexo::channel::tcp_channel"). Loggers share the sinks of the default logger, or those the
// engine's owner hands in, so that the engine's lines land where the owner's do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/util/record_limiter.h"

namespace wexo::log {

// The logger of one target, created on first use.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Every engine logger, existing and future, writes to these sinks from now on (empty: back to the
// default logger's); levels stay the engine's. Meant for start-up, before the engine logs. The
// lines reach the sinks' files at a warning, else within kFlushInterval: a flood of packets must
// not cost a write per line.
void use_sinks(std::vector<spdlog::sink_ptr> sinks);
inline constexpr std::chrono::seconds kFlushInterval{1};

// The notes a limiter's verdict asks for: the cut has begun, windows ended with records left out.
void write_limit_notes(const RecordLimiter& limiter, spdlog::logger& lg,
                       const RecordLimiter::Verdict& v, std::string_view kind,
                       std::string_view source);

// A record that outside input causes: through `limiter`'s share of its kind and source, its text
// cut to kMaxOutsideRecordText. Nothing is formatted for a record left out.
template <class... Args>
void limited_record(RecordLimiter& limiter, spdlog::logger& lg, spdlog::level::level_enum level,
                    std::string_view kind, std::string_view source,
                    fmt::format_string<Args...> format, Args&&... args) {
  if (!lg.should_log(level)) return;
  auto v = limiter.admit(kind, source);
  if (v.cut_begins || !v.ended.empty()) write_limit_notes(limiter, lg, v, kind, source);
  if (!v.write) return;
  lg.log(level, "{}",
         safe_record_text(fmt::format(format, std::forward<Args>(args)...), kMaxOutsideRecordText));
}

// The engine's one limiter, for everything that packets and connections from outside cause.
RecordLimiter& outside_records();

template <class... Args>
void outside_record(const std::shared_ptr<spdlog::logger>& lg, spdlog::level::level_enum level,
                    std::string_view kind, std::string_view source,
                    fmt::format_string<Args...> format, Args&&... args) {
  limited_record(outside_records(), *lg, level, kind, source, format, std::forward<Args>(args)...);
}

// The fixed text that stands where a secret (token, password, hash, key) would be printed.
inline constexpr const char* kMasked = "******";

// Lets through at most one line per interval for log lines that outside input can trigger at
// packet rate (a flood must not fill the log). Lock-free; shared by every thread.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()) {}
  // True when a line may be written now.
  bool allow() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t next = next_ns_.load(std::memory_order_relaxed);
    if (now < next) return false;
    return next_ns_.compare_exchange_strong(next, now + interval_ns_, std::memory_order_relaxed);
  }

 private:
  std::int64_t interval_ns_;
  std::atomic<std::int64_t> next_ns_{0};
};

}  // namespace wexo::log
