// Child processes, always started from an argument vector (never through a shell).
//
// A child gets only standard input, output and error (no other descriptor of the client, such
// as a listening socket, survives into it), an empty signal mask and default signal actions, and
// every wait for it is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zul::platform {

struct ProcessOutput {
  int exit_code = -1;      // -1 when the process did not exit normally
  bool timed_out = false;  // killed after the deadline
  std::string out;         // standard output (and standard error when merged)
};

// How long a child that closed its output may take to exit before it is killed, when the caller
// gave no deadline.
inline constexpr std::chrono::milliseconds kExitGrace{5000};

// Runs argv[0] (looked up in PATH) with the given arguments, capturing standard output (and
// standard error, merged). Kills the child when the deadline passes. nullopt: could not start.
std::optional<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                         std::optional<std::chrono::milliseconds> deadline,
                                         bool merge_stderr = true);

// Starts a child with no captured output. With a wait limit it waits up to that long for the
// exit and answers whether it could be started and exited with code 0; a child still running at
// the limit is left running (it counts as started) and reaped by a background thread. Without
// a limit it answers whether the child could be started.
bool spawn_process(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> wait_limit);

}  // namespace zul::platform
