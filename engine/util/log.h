// Engine logging: one spdlog logger per log target (the engine module path, such as
// "wexo::channel::tcp_channel"). Loggers share the sinks of the default logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace wexo::log {

// The logger of one target, created on first use.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// The fixed text that stands where a secret (token, password, hash, key) would be printed.
inline constexpr const char* kMasked = "******";

}  // namespace wexo::log
