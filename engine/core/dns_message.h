// DNS messages for the server address lookups: the query we send and the reader of the answer.
//
// Header, 12 bytes, big-endian: id (2), flags (2; we send 0x0100, recursion desired), question
// count (2), answer count (2), authority count (2), additional count (2).
// Question: name as labels (length byte, bytes; at most 63 per label, 255 in all), type (2),
// class (2, IN = 1).
// Resource record: name (labels or a 2-byte pointer 0xC0|offset), type (2), class (2), TTL (4),
// data length (2), data. TXT data is a run of character strings (length byte, bytes).
// The reader checks every length against the datagram before reading and follows at most 32
// name pointers, so a crafted answer can neither read out of bounds nor loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/util/error.h"

namespace wexo::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;

struct Record {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Record> answers;
  std::uint8_t rcode() const { return flags & 0x0F; }
  bool is_response() const { return flags & 0x8000; }
};

Result<std::vector<std::uint8_t>> build_query(std::uint16_t id, const std::string& name,
                                              std::uint16_t type);
Result<Message> parse_message(std::span<const std::uint8_t> bytes);
// NoError, FormatError, ServerFailure, NameError, NotImplemented, Refused, Reserved(n)...
std::string rcode_name(std::uint8_t code);
// The character strings of a TXT record's data.
Result<std::vector<std::string>> txt_strings(std::span<const std::uint8_t> data);

}  // namespace wexo::dns
