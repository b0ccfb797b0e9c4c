/*
 * Turns typed values into protobuf wire bytes and back, and keeps fields a message does not expect
 * so they can be written out again. Writer moves a bare pointer forward without bounds checks, so
 * the size functions must agree with the write functions byte for byte. Reader moves a cursor
 * towards the end of its input and reports bad data through decode_error. A caller reads a key,
 * then the value that its wire type announces. Unexpected keys go to Reader::unknown, which stores
 * the value in UnknownFields or skips a whole group.
 */
#include "engine/proto/wire.h"

#include <cstdio>

#include "engine/protocol/utf8.h"

namespace wexo::proto {

// Counts started 7-bit groups: 0 and 127 take 1 byte, 128 takes 2, a full 64-bit value 10. Must
// stay in step with Writer::varint.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void Writer::varint(std::uint64_t v) {
  // Low group first: 300 gives AC, leaving 2, which ends the loop and is written as 02.
  while (v >= 0x80) {
    *p_++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p_++ = static_cast<std::uint8_t>(v);
}

void Writer::fixed32(std::uint32_t v) {
  // Shifting rather than copying memory keeps the output independent of host byte order:
  // 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
}

void Writer::fixed64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  for (auto c : b) *p_++ = c;
}

// Mirrors write() term by term; a kind counted here but written differently would overrun or
// underfill the buffer.
std::size_t UnknownFields::compute_size() const {
  std::size_t n = 0;
  for (const auto& entry : fields_) {
    const std::uint32_t field = entry.first;
    const UnknownValues& v = entry.second;
    auto key = [&](WireType t) {
      // The field is widened before the shift so no high bits are lost. Fields 1 to 15 give a
      // one-byte key; 16 << 3 is 128 and needs two.
      return varint_size((std::uint64_t{field} << 3) | std::uint64_t(t));
    };
    n += v.fixed32.size() * (key(WireType::Fixed32) + 4);
    n += v.fixed64.size() * (key(WireType::Fixed64) + 8);
    for (auto x : v.varint) n += key(WireType::Varint) + varint_size(x);
    for (const auto& b : v.length_delimited) {
      n += key(WireType::LengthDelimited) + varint_size(b.size()) + b.size();
    }
  }
  return n;
}

// Order is kept within a kind, but not between kinds, so re-encoded bytes can be ordered
// differently from the input.
void UnknownFields::write(Writer& w) const {
  for (const auto& entry : fields_) {
    const std::uint32_t field = entry.first;
    const UnknownValues& v = entry.second;
    for (auto x : v.fixed32) {
      w.key(field, WireType::Fixed32);
      w.fixed32(x);
    }
    for (auto x : v.fixed64) {
      w.key(field, WireType::Fixed64);
      w.fixed64(x);
    }
    for (auto x : v.varint) {
      w.key(field, WireType::Varint);
      w.varint(x);
    }
    for (const auto& b : v.length_delimited) {
      w.key(field, WireType::LengthDelimited);
      w.bytes(b);
    }
  }
}

namespace {
std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}
std::string hex64(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

std::string UnknownFields::debug() const {
  std::string out = "{";
  // Selects both the separator and the closing brace: no values give "{}", a varint 5 in field 3
  // gives "{ 3: varint 5 }".
  bool first = true;
  for (const auto& entry : fields_) {
    const std::uint32_t field = entry.first;
    const UnknownValues& v = entry.second;
    auto item = [&](const std::string& s) {
      out += first ? " " : ", ";
      first = false;
      out += std::to_string(field) + ": " + s;
    };
    for (auto x : v.fixed32) item("fixed32 " + hex32(x));
    for (auto x : v.fixed64) item("fixed64 " + hex64(x));
    for (auto x : v.varint) item("varint " + std::to_string(x));
    for (const auto& b : v.length_delimited) item("bytes " + quote(b));
  }
  out += first ? "}" : " }";
  return out;
}

std::string UnknownFields::text() const {
  std::string out;
  for (const auto& entry : fields_) {
    const std::uint32_t field = entry.first;
    const UnknownValues& v = entry.second;
    auto item = [&](const std::string& s) {
      if (!out.empty()) out += ' ';
      out += std::to_string(field) + ": " + s;
    };
    for (auto x : v.fixed32) item(hex32(x));
    for (auto x : v.fixed64) item(hex64(x));
    for (auto x : v.varint) item(std::to_string(x));
    for (const auto& b : v.length_delimited) item(quote(b));
  }
  return out;
}

Error decode_error(const char* what) {
  return Error::invalid_data(std::string("decode ") + what);
}

Result<std::uint64_t> Reader::varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return fail(decode_error("unexpected end of input"));
    std::uint8_t b = *p_++;
    // Nine bytes supply 63 bits, so the tenth may add only bit 63. The test also rejects a tenth
    // byte with its continuation bit set, so no eleventh is read.
    if (i == 9 && b > 1) return fail(decode_error("varint overflow"));
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return fail(decode_error("varint overflow"));
}

Result<Key> Reader::key() {
  auto v = varint();
  if (!v) return fail(v.error());
  // Makes the narrowing below lossless and caps field numbers at 536870911. For example, key 0x1A
  // splits into field 3 and type 2.
  if (*v > 0xFFFFFFFFu) return fail(decode_error("key beyond 32 bits"));
  auto field = static_cast<std::uint32_t>(*v >> 3);
  auto type = static_cast<std::uint8_t>(*v & 7);
  if (field == 0) return fail(decode_error("field number 0"));
  // Guarantees a named WireType; skip_group's switch has no default and would pass over 6 or 7
  // without consuming a value.
  if (type > 5) return fail(decode_error("invalid wire type"));
  return Key{field, static_cast<WireType>(type)};
}

Result<std::uint32_t> Reader::uint32() {
  auto v = varint();
  if (!v) return fail(v.error());
  if (*v > 0xFFFFFFFFu) return fail(decode_error("uint32 beyond 32 bits"));
  return static_cast<std::uint32_t>(*v);
}

Result<std::int32_t> Reader::enum_value() {
  auto v = varint();
  if (!v) return fail(v.error());
  auto s = static_cast<std::int64_t>(*v);
  // Negative values must arrive sign-extended to 64 bits. FF FF FF FF 0F is 4294967295 and fails
  // here rather than becoming -1.
  if (s < INT32_MIN || s > INT32_MAX) return fail(decode_error("enum beyond 32 bits"));
  return static_cast<std::int32_t>(s);
}

Result<bool> Reader::boolean() {
  auto v = varint();
  if (!v) return fail(v.error());
  return *v != 0;
}

Result<std::uint32_t> Reader::fixed32() {
  // Checked once up front, so a short input fails with the cursor unmoved.
  if (end_ - p_ < 4) return fail(decode_error("unexpected end of input"));
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{*p_++} << (8 * i);
  return v;
}

Result<std::uint64_t> Reader::fixed64() {
  if (end_ - p_ < 8) return fail(decode_error("unexpected end of input"));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{*p_++} << (8 * i);
  return v;
}

Result<std::span<const std::uint8_t>> Reader::length_delimited() {
  auto n = varint();
  if (!n) return fail(n.error());
  // Compared as 64-bit values before any narrowing or pointer arithmetic, so a huge length cannot
  // wrap around.
  if (*n > static_cast<std::uint64_t>(end_ - p_)) return fail(decode_error("length past end"));
  // A view into the input, not a copy: it is valid only as long as the input buffer.
  std::span<const std::uint8_t> s(p_, static_cast<std::size_t>(*n));
  p_ += *n;
  return s;
}

Result<std::string> Reader::string() {
  auto s = length_delimited();
  if (!s) return fail(s.error());
  if (!is_valid_utf8(*s)) return fail(decode_error("string is not UTF-8"));
  return std::string(s->begin(), s->end());
}

Result<std::vector<std::uint8_t>> Reader::bytes() {
  auto s = length_delimited();
  if (!s) return fail(s.error());
  return std::vector<std::uint8_t>(s->begin(), s->end());
}

Status Reader::packed_uint32(std::vector<std::uint32_t>& out) {
  auto s = length_delimited();
  if (!s) return fail(s.error());
  // Bounded to the list, so a cut-off last element fails instead of borrowing bytes from the next
  // field. Elements appended before a failure stay in out.
  Reader inner(*s, depth_);
  while (!inner.at_end()) {
    auto v = inner.uint32();
    if (!v) return fail(v.error());
    out.push_back(*v);
  }
  return {};
}

Status Reader::packed_fixed32(std::vector<std::uint32_t>& out) {
  auto s = length_delimited();
  if (!s) return fail(s.error());
  // Ensures four bytes for each pass of the loop below, which dereferences the result unchecked. A
  // 6-byte list fails before anything is appended.
  if (s->size() % 4 != 0) return fail(decode_error("packed fixed32 length"));
  Reader inner(*s, depth_);
  while (!inner.at_end()) out.push_back(*inner.fixed32());
  return {};
}

// Starts just after the start key and consumes everything through the matching end key. Values are
// decoded and dropped, so malformed content still fails.
Status Reader::skip_group(std::uint32_t field, int depth) {
  // Bounds the recursion: from a reader at depth 0, the first group has depth 1, so 100 nested
  // groups pass and the 101st fails.
  if (depth > kMaxDepth) return fail(decode_error("nesting too deep"));
  while (true) {
    if (at_end()) return fail(decode_error("unterminated group"));
    auto k = key();
    if (!k) return fail(k.error());
    switch (k->type) {
      case WireType::EndGroup:
        if (k->field != field) return fail(decode_error("mismatched end group"));
        return {};
      case WireType::StartGroup:
        if (auto st = skip_group(k->field, depth + 1); !st) return st;
        break;
      case WireType::Varint:
        if (auto v = varint(); !v) return fail(v.error());
        break;
      case WireType::Fixed64:
        if (auto v = fixed64(); !v) return fail(v.error());
        break;
      case WireType::Fixed32:
        if (auto v = fixed32(); !v) return fail(v.error());
        break;
      case WireType::LengthDelimited:
        if (auto v = length_delimited(); !v) return fail(v.error());
        break;
    }
  }
}

// Expects the cursor right after k's key. Each entry is created only once its value has been read,
// so a failed read does not leave an empty entry that makes empty() false.
Status Reader::unknown(Key k, UnknownFields& unknown) {
  switch (k.type) {
    case WireType::StartGroup:
      return skip_group(k.field, depth_ + 1);
    case WireType::EndGroup:
      // skip_group consumes the end keys of the groups it opened, so one arriving here has no
      // start.
      return fail(decode_error("end group without start"));
    case WireType::Varint: {
      auto v = varint();
      if (!v) return fail(v.error());
      unknown.at(k.field).varint.push_back(*v);
      return {};
    }
    case WireType::Fixed64: {
      auto v = fixed64();
      if (!v) return fail(v.error());
      unknown.at(k.field).fixed64.push_back(*v);
      return {};
    }
    case WireType::Fixed32: {
      auto v = fixed32();
      if (!v) return fail(v.error());
      unknown.at(k.field).fixed32.push_back(*v);
      return {};
    }
    case WireType::LengthDelimited: {
      // An owned copy, so the stored value does not depend on the input buffer; bytes() rather
      // than string() because the content need not be UTF-8.
      auto v = bytes();
      if (!v) return fail(v.error());
      unknown.at(k.field).length_delimited.push_back(std::move(*v));
      return {};
    }
  }
  return fail(decode_error("invalid wire type"));
}

// The write helpers skip exactly the values for which their size counterparts return 0. Those
// count one byte per key, so field must be at most 15.
void write_string(Writer& w, std::uint32_t field, const std::string& s) {
  if (s.empty()) return;
  w.key(field, WireType::LengthDelimited);
  w.bytes(s);
}

void write_bytes(Writer& w, std::uint32_t field, const std::vector<std::uint8_t>& b) {
  if (b.empty()) return;
  w.key(field, WireType::LengthDelimited);
  w.bytes(b);
}

void write_bool(Writer& w, std::uint32_t field, bool v) {
  if (!v) return;
  w.key(field, WireType::Varint);
  w.varint(1);
}

void write_varint(Writer& w, std::uint32_t field, std::uint64_t v) {
  if (!v) return;
  w.key(field, WireType::Varint);
  w.varint(v);
}

void write_enum(Writer& w, std::uint32_t field, std::int32_t v) {
  if (!v) return;
  w.key(field, WireType::Varint);
  // Sign extension makes a negative value ten bytes, as size_enum counts and enum_value requires.
  w.varint(static_cast<std::uint64_t>(std::int64_t{v}));
}

void write_fixed32(Writer& w, std::uint32_t field, std::uint32_t v) {
  if (!v) return;
  w.key(field, WireType::Fixed32);
  w.fixed32(v);
}

// Produces printable ASCII for any input; bytes from 0x7F up are escaped one by one, so C3 A9
// becomes \303\251.
std::string quote(std::span<const std::uint8_t> b) {
  std::string out = "\"";
  for (auto c : b) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          // Always three octal digits, so a digit that follows stays separate: byte 1 then '2'
          // gives \0012.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace wexo::proto
