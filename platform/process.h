// Child processes, always started from an argument vector (never through a shell).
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

// Runs argv[0] (looked up in PATH) with the given arguments, capturing standard output (and
// standard error, merged). Kills the child when the deadline passes. nullopt: could not start.
std::optional<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                         std::optional<std::chrono::milliseconds> deadline,
                                         bool merge_stderr = true);

// Starts a detached child with no captured output; answers whether it could be started and, when
// wait is set, whether it exited with code 0.
bool spawn_process(const std::vector<std::string>& argv, bool wait);

}  // namespace zul::platform
