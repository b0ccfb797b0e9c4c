// Logging: one spdlog logger per log target (the module path of the emitting code, such as
// "zul_client_lib::runtime_state"), all writing to the same sinks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/util/record_limiter.h"

namespace zul::log {

// The logger of one target; created on first use with the shared sinks.
std::shared_ptr<spdlog::logger> target(std::string_view name);

inline constexpr std::string_view kRoot = "zul_client_lib";

// The ordered, de-duplicated list of log-folder candidates.
void push_log_dir_candidate(std::vector<std::filesystem::path>& list,
                            const std::filesystem::path& candidate);
std::vector<std::filesystem::path> log_dir_candidates(std::string_view identifier);

// Installs the sinks: standard output always, and client.log in the first usable candidate: a
// folder owned by the user and writable by no one else (a folder another user made first could
// otherwise hold a link that turns the client's writes onto a file of theirs); client.log itself
// is never a link. Unusable candidates are reported on standard error. Returns the chosen
// folder, if any.
std::optional<std::filesystem::path> init(std::string_view identifier);
// Standard output only (tests, tools).
void init_stdout_only();
// From now on standard output carries warnings and errors only; the file keeps everything. The
// browser transport's standard output is what a user reads its `ui:` line from.
void quiet_stdout();

// The file sink's rule: a record that would take client.log past this size moves it to
// client.log.1 (and that one to client.log.2, and so on) and starts a new file; kLogFiles files
// are kept in all, so a burst of records leaves what came before it in the older ones.
inline constexpr std::uintmax_t kLogFileLimit = 1'000'000;
inline constexpr int kLogFiles = 3;

// Records hold outside text (peers' device names, servers' replies), so every sink writes them
// through this: control characters escaped (a line break in a name cannot forge a log line) and
// the text cut to kMaxRecordText bytes (one record cannot fill the file and make the size rule
// delete what was logged before it).
using wexo::log::kMaxRecordText;
using wexo::log::safe_record_text;

}  // namespace zul::log
