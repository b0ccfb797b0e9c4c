// The outlets' replies, read from bytes alone: the exchanges in outlet.cpp feed them what
// arrives, so the readers can be tested and fuzzed without a socket. Wire forms in outlet.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace zul {

inline constexpr std::size_t kConnectReplyLimit = 8192;

// "[05, ff]"
std::string hex_byte_list(const std::uint8_t* bytes, std::size_t n);

// The HTTP CONNECT reply: its head up to CR LF CR LF, and whatever followed it.
class ConnectReplyReader {
 public:
  enum class Step { NeedMore, Complete };
  // An error once the head passes kConnectReplyLimit without ending.
  Result<Step> put(std::string_view bytes);
  // After Complete: the first line when it is no 200 reply; nothing when the outlet accepted.
  std::optional<std::string> refusal() const;
  // After Complete: the target's bytes that came behind the head.
  std::string early() const { return buf_.substr(end_ + 4); }

 private:
  std::string buf_;
  std::size_t end_ = std::string::npos;
};

// SOCKS5: the method reply (2 bytes), then the CONNECT reply taken a piece at a time.
Status check_socks5_method_reply(const std::uint8_t reply[2]);
class Socks5ReplyReader {
 public:
  enum class Part { Head, NameLength, Bound, Done };
  Part part() const { return part_; }
  // How many bytes the current part needs; 0 once the reply is whole.
  std::size_t wanted() const { return wanted_; }
  // Takes exactly wanted() bytes; an error (refusal, unknown address type) ends the reply.
  Status put(const std::uint8_t* bytes, std::size_t n);

 private:
  Part part_ = Part::Head;
  std::size_t wanted_ = 4;
};

}  // namespace zul
