// Engine errors: a kind and a short English message. A message that wraps an inner error is a
// context word, a blank and the inner message ("encrypt failed too short").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/util/expected.h"

namespace wexo {

// Other, InvalidData and NotFound are the engine's own kinds; the rest classify socket and queue
// errors so that callers can branch on them (a full queue is WouldBlock, a closed one
// ConnectionRefused).
enum class ErrorKind {
  Other,
  InvalidData,
  NotFound,
  WouldBlock,
  ConnectionRefused,
  WriteZero,
  Interrupted,
  AddrInUse,
  TimedOut,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // Messages of the underlying errors, outermost first; empty when there is no cause.
  std::vector<std::string> causes = {};

  static Error other(std::string m) { return {ErrorKind::Other, std::move(m)}; }
  static Error invalid_data(std::string m) { return {ErrorKind::InvalidData, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }

  // "context inner", keeping the inner kind.
  Error context(const std::string& word) const { return {kind, word + " " + message}; }

  // This error over an underlying one: the cause's message and its own causes follow.
  Error with_cause(const Error& cause) const {
    Error e{kind, message, {cause.message}};
    e.causes.insert(e.causes.end(), cause.causes.begin(), cause.causes.end());
    return e;
  }

  // The message, then "Caused by:" and the causes, one per line, indented (for log lines).
  std::string full() const {
    std::string out = message;
    if (!causes.empty()) {
      out += "\n\nCaused by:";
      for (const auto& c : causes) out += "\n    " + c;
    }
    return out;
  }
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

}  // namespace wexo
