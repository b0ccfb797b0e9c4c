#include "engine/util/log.h"

#include <pthread.h>
#include <signal.h>

#include <spdlog/spdlog.h>  // keeps this file out of the fuzz build, which has no spdlog

#include <mutex>
#include <string>

#include <vector>

namespace wexo::log {

namespace {

struct Targets {
  std::mutex mu;  // guards everything below
  // Handed in by the owner; empty: the default logger's.
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

Targets& targets() {
  static Targets t;
  return t;
}

// The flusher thread takes no signals: the owner may block them before it starts its threads and
// wait for them on one of its own; a signal the flusher took would end the process instead.
void start_flusher() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // Registered loggers only, which the engine's are.
    spdlog::flush_every(kFlushInterval);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
}

}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  auto& t = targets();
  std::lock_guard lock(t.mu);
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto def = spdlog::default_logger();
  const auto& sinks = t.sinks.empty() ? def->sinks() : t.sinks;
  auto logger = std::make_shared<spdlog::logger>(key, sinks.begin(), sinks.end());
  logger->set_level(def->level());
  if (!t.sinks.empty()) logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  t.loggers.push_back(logger);
  return logger;
}

void use_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& t = targets();
  std::lock_guard lock(t.mu);
  t.sinks = std::move(sinks);
  const auto& now = t.sinks.empty() ? spdlog::default_logger()->sinks() : t.sinks;
  for (auto& l : t.loggers) {
    l->sinks() = now;
    l->flush_on(t.sinks.empty() ? spdlog::level::off : spdlog::level::warn);
  }
  if (!t.sinks.empty()) start_flusher();
}

void write_limit_notes(const RecordLimiter& limiter, spdlog::logger& lg,
                       const RecordLimiter::Verdict& v, std::string_view kind,
                       std::string_view source) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(limiter.shares().window).count();
  for (const auto& e : v.ended) {
    lg.warn("{}的记录过于频繁，{} 秒内省略了 {} 条（来自 {} 个来源，最多的是 {}：{} 条）", e.kind,
            seconds, e.count, e.sources, safe_record_text(e.top_source, 80), e.top_count);
  }
  if (v.cut_begins) {
    lg.warn("{}的记录过于频繁（来自 {}），{} 秒内其余的只计数", kind, safe_record_text(source, 80),
            seconds);
  }
}

RecordLimiter& outside_records() {
  static RecordLimiter limiter;
  return limiter;
}

}  // namespace wexo::log
