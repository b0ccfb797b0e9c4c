// Engine errors: a kind and a short English message. A message that wraps an inner error is a
// context word, a blank and the inner message ("encrypt failed too short").
#pragma once

#include <string>
#include <utility>

#include "engine/util/expected.h"

namespace wexo {

enum class ErrorKind { Other, InvalidData, NotFound };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  static Error other(std::string m) { return {ErrorKind::Other, std::move(m)}; }
  static Error invalid_data(std::string m) { return {ErrorKind::InvalidData, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }

  // "context inner", keeping the inner kind.
  Error context(const std::string& word) const { return {kind, word + " " + message}; }
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

}  // namespace wexo
