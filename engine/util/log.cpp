#include "engine/util/log.h"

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
  if (!t.sinks.empty()) logger->flush_on(spdlog::level::info);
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
    // As the owner's loggers do: a line is in the file when the engine moves on.
    l->flush_on(t.sinks.empty() ? spdlog::level::off : spdlog::level::info);
  }
}

}  // namespace wexo::log
