#include "engine/util/log.h"

#include <spdlog/spdlog.h>  // keeps this file out of the fuzz build, which has no spdlog

#include <mutex>
#include <string>

namespace wexo::log {

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto def = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(key, def->sinks().begin(), def->sinks().end());
  logger->set_level(def->level());
  logger->flush_on(def->flush_level());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace wexo::log
