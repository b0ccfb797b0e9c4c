// The client's error value: a chain of context messages, outermost first. The page is shown only
// the outermost message; logs print the whole chain.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/expected.h"

namespace zul {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // Wraps this error in an outer context message.
  Error context(std::string outer) const& {
    Error e;
    e.messages_.reserve(messages_.size() + 1);
    e.messages_.push_back(std::move(outer));
    e.messages_.insert(e.messages_.end(), messages_.begin(), messages_.end());
    return e;
  }
  Error context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message: what the page sees.
  const std::string& message() const {
    static const std::string empty;
    return messages_.empty() ? empty : messages_.front();
  }
  // Every message from the outermost inwards, joined by ": ".
  std::string chain() const {
    std::string out;
    for (const auto& m : messages_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
};

template <class T>
using Result = wexo::expected<T, Error>;
using Status = wexo::expected<void, Error>;

inline wexo::unexpected<Error> fail(std::string message) {
  return wexo::fail(Error(std::move(message)));
}
inline wexo::unexpected<Error> fail(Error e) {
  return wexo::fail(std::move(e));
}

}  // namespace zul
