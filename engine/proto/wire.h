// The Protocol Buffers wire format as the engine messages use it: keys, varints, fixed-width
// values, length-delimited values, and the set of unknown fields a record keeps.
//
// key      varint of (field number << 3 | wire type); wire types 0 varint, 1 fixed64,
//          2 length-delimited, 3/4 start/end group, 5 fixed32
// varint   little-endian base-128 groups, high bit set on all but the last; at most 10 bytes,
//          the tenth at most 1 (anything longer would not fit 64 bits)
// fixed32  4 bytes little-endian; fixed64 8 bytes little-endian
// length   varint length, then that many bytes; never past the end of the enclosing message
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/util/error.h"

namespace wexo::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// Deepest nesting of messages (and skipped groups) a decode accepts.
inline constexpr int kMaxDepth = 100;

std::size_t varint_size(std::uint64_t v);

// Writes into a buffer sized by the size pass; never checks bounds itself.
class Writer {
 public:
  explicit Writer(std::uint8_t* p) : p_(p) {}
  void varint(std::uint64_t v);
  void key(std::uint32_t field, WireType t) {
    varint((std::uint64_t{field} << 3) | std::uint64_t(t));
  }
  void fixed32(std::uint32_t v);
  void fixed64(std::uint64_t v);
  void bytes(std::span<const std::uint8_t> b);
  void bytes(const std::string& s) {
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  std::uint8_t* pos() const { return p_; }

 private:
  std::uint8_t* p_;
};

// Values that arrived under a field number or wire type the message does not expect, kept apart
// by wire kind and in arrival order.
struct UnknownValues {
  std::vector<std::uint32_t> fixed32;
  std::vector<std::uint64_t> fixed64;
  std::vector<std::uint64_t> varint;
  std::vector<std::vector<std::uint8_t>> length_delimited;
  bool operator==(const UnknownValues&) const = default;
};

class UnknownFields {
 public:
  bool empty() const { return fields_.empty(); }
  const std::map<std::uint32_t, UnknownValues>& fields() const { return fields_; }
  UnknownValues& at(std::uint32_t field) { return fields_[field]; }
  std::size_t compute_size() const;
  // Groups in ascending field number; within a group fixed32, fixed64, varint, length-delimited.
  void write(Writer& w) const;
  std::string debug() const;
  std::string text() const;
  bool operator==(const UnknownFields&) const = default;

 private:
  std::map<std::uint32_t, UnknownValues> fields_;
};

// A size remembered by the size pass for the write pass; never part of a record's equality.
struct CachedSize {
  std::size_t value = 0;
  bool operator==(const CachedSize&) const { return true; }
};

struct Key {
  std::uint32_t field;
  WireType type;
};

// Reads one message body. Every read checks the remaining length first.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> in, int depth)
      : p_(in.data()), end_(in.data() + in.size()), depth_(depth) {}
  bool at_end() const { return p_ == end_; }
  int depth() const { return depth_; }

  Result<std::uint64_t> varint();
  Result<Key> key();
  Result<std::uint32_t> uint32();
  Result<std::uint64_t> uint64() { return varint(); }
  Result<std::int32_t> enum_value();
  Result<bool> boolean();
  Result<std::uint32_t> fixed32();
  Result<std::uint64_t> fixed64();
  Result<std::span<const std::uint8_t>> length_delimited();
  Result<std::string> string();
  Result<std::vector<std::uint8_t>> bytes();
  // Appends the elements of a packed list of uint32 varints / fixed32 values.
  Status packed_uint32(std::vector<std::uint32_t>& out);
  Status packed_fixed32(std::vector<std::uint32_t>& out);
  // A field the message does not expect: kept in `unknown`, or skipped when it is a group.
  Status unknown(Key k, UnknownFields& unknown);

 private:
  Status skip_group(std::uint32_t field, int depth);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_;
};

// Shared error for every malformed input.
Error decode_error(const char* what);

// Size and write helpers for singular fields under proto3 implicit presence: nothing is written
// for a default value. Every key of the engine schema is one byte.
inline std::size_t size_string(const std::string& s) {
  return s.empty() ? 0 : 1 + varint_size(s.size()) + s.size();
}
inline std::size_t size_bytes(const std::vector<std::uint8_t>& b) {
  return b.empty() ? 0 : 1 + varint_size(b.size()) + b.size();
}
inline std::size_t size_bool(bool v) {
  return v ? 2 : 0;
}
inline std::size_t size_varint(std::uint64_t v) {
  return v ? 1 + varint_size(v) : 0;
}
inline std::size_t size_enum(std::int32_t v) {
  return v ? 1 + varint_size(static_cast<std::uint64_t>(std::int64_t{v})) : 0;
}
inline std::size_t size_fixed32(std::uint32_t v) {
  return v ? 5 : 0;
}

void write_string(Writer& w, std::uint32_t field, const std::string& s);
void write_bytes(Writer& w, std::uint32_t field, const std::vector<std::uint8_t>& b);
void write_bool(Writer& w, std::uint32_t field, bool v);
void write_varint(Writer& w, std::uint32_t field, std::uint64_t v);
void write_enum(Writer& w, std::uint32_t field, std::int32_t v);
void write_fixed32(Writer& w, std::uint32_t field, std::uint32_t v);

// Debug and text helpers.
std::string quote(std::span<const std::uint8_t> b);
inline std::string quote(const std::string& s) {
  return quote(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace wexo::proto
