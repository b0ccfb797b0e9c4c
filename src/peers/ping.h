// Node latency: runs the system ping program once against a host and reads the round-trip time
// out of its text output. Owns the command line, the child's deadline and the output parser; the
// latency commands are its only users.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"
#include "src/core/replies.h"

namespace zul {

// The result of one latency measurement. Only these combinations occur:
//   latency read            success, ping set
//   answered, no latency    success, error "无法解析延迟"
//   time-out                !success, error "测速超时", timeout
//   any other failure       !success, error "节点不可达" or the run failure text
struct PingOutcome {
  bool success = false;
  std::optional<std::uint32_t> ping;
  std::optional<std::string> error;
  bool timeout = false;
  bool operator==(const PingOutcome&) const = default;
};

// What one run of the program printed. With the platform runner standard error arrives merged
// into standard output; the parser reads both either way.
struct PingCapture {
  std::string out;
  std::string err;
  std::uint32_t exit_code = 0;  // 0: success; abnormal ends count as a failure code
};

struct PingCommand {
  std::string program;
  std::vector<std::string> args;
};

inline constexpr auto kPingDeadline = std::chrono::seconds(5);

inline constexpr std::string_view kPingTimeoutText = "测速超时";
inline constexpr std::string_view kPingUnreachableText = "节点不可达";
inline constexpr std::string_view kPingNoLatencyText = "无法解析延迟";
// The failure text of a run that could not be made, with the host in the placeholder.
std::string ping_run_failure_text(std::string_view host);

// Whether the host may be handed to ping: an IPv4 or IPv6 literal, or a host name of letters,
// digits and hyphens in dot-separated labels. Anything else (an option-like "-x", blanks, shell
// characters) is refused before a process starts.
bool is_valid_ping_host(std::string_view host);

// The program and its arguments: one echo, a wait of 3 s for the reply, and "--" so the host can
// never be read as an option.
PingCommand resolve_ping_exe(const std::string& host);

// Runs the command under the deadline; an error when it cannot start, nullopt when the deadline
// passed (the child has then been killed).
Result<std::optional<PingCapture>> run_ping_process(const PingCommand& command,
                                                    const std::string& host,
                                                    std::chrono::milliseconds deadline);

// One measurement of the host; never fails, every failure becomes an outcome. Blocks its caller
// for at most the deadline (plus the time the child takes to die).
PingOutcome ping_host(const std::string& host);
// ping_host with the command and deadline given (tests).
PingOutcome ping_with(const PingCommand& command, const std::string& host,
                      std::chrono::milliseconds deadline);

// Reads the outcome from what the program printed. Pure.
PingOutcome parse_ping_output(const PingCapture& capture);

// ASCII-case-insensitive substring test of each phrase against the text.
bool contains_any_phrase(std::string_view text, std::span<const std::string_view> phrases);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

PingResult to_ping_result(const PingOutcome& outcome);

}  // namespace zul
