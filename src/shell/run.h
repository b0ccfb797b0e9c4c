// The client's start-up with a shell transport: command line, context, logging, single
// instance, then the desktop window or the browser transport until graceful_exit ends the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/core/error.h"

namespace zul::shell {

struct Options {
  bool help = false;
  bool version = false;
  bool browser = false;
  std::optional<std::string> listen;
  // A new page token in place of the kept one (the old page address stops working).
  bool new_token = false;
  std::optional<std::string> invoke;  // a command to run in the running client
  std::optional<std::string> invoke_args;
  // Arguments the client does not read (a launcher's file or URL, a stray option); logged and
  // otherwise left alone, so a start with them still reaches a running client.
  std::vector<std::string> ignored;
};

// Reads the command line; an error only for an incomplete option of the client's own.
Result<Options> parse_options(const std::vector<std::string>& args);
std::string help_text();

// The whole run; returns the process's exit code.
int run_client(int argc, char** argv);

}  // namespace zul::shell
