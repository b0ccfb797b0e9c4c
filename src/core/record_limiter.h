// The client's records that outside input causes (peers' nudges, local programs knocking at a
// listener, notification bursts) go through one limiter: a share per kind and source, the rest
// counted (engine/util/record_limiter.h has the rules; the engine has its own limiter).
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/util/log.h"
#include "engine/util/record_limiter.h"

namespace zul::log {

using wexo::log::record_source;
using wexo::log::RecordLimiter;

RecordLimiter& outside_records();

template <class... Args>
void outside_record(const std::shared_ptr<spdlog::logger>& lg, spdlog::level::level_enum level,
                    std::string_view kind, std::string_view source,
                    fmt::format_string<Args...> format, Args&&... args) {
  wexo::log::limited_record(outside_records(), *lg, level, kind, source, format,
                            std::forward<Args>(args)...);
}

}  // namespace zul::log
