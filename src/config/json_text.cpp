/*
 * Parses JSON in place over a borrowed text with one forward cursor, pos_, and supplies the UTF-8,
 * white-space and description helpers that the readers and the machine-code module use. A typed
 * read first calls peek(), which skips white space and shows the byte that chooses the parser. A
 * value of the wrong kind goes to invalid_type_here(), which describes it and throws through
 * fail(). Nothing backtracks: each parser leaves pos_ just past what it read, and objects and
 * arrays rely on their caller to consume one whole value at each stop.
 */
#include "src/config/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zul::json_text {
namespace {

// Bound on nesting inside skipped values, so a hostile body cannot exhaust the stack.
constexpr int kMaxDepth = 128;

// The four bytes JSON allows between tokens. The wider Unicode set further down serves only
// trimming and splitting.
bool is_ws(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Expects a code point up to 0x10FFFF that is no surrogate, which parse_string ensures. U+20AC
// takes the three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, that is E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Copies well-formed sequences whole and replaces broken ones, moving at least one byte each turn.
// E2 82 41 gives one U+FFFD for the first two bytes and then "A", because 41 cannot continue the
// sequence.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  // The bound comes first, so a sequence cut off at the end of the input is never read past it.
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0, C1, F5 to FF and stray continuation bytes match no branch. They leave len at 0 and are
    // replaced one by one.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second byte keeps out overlong forms (after E0 and F0), surrogates (after ED)
      // and values above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The longest valid prefix is replaced by one U+FFFD, as the standard lossy decoders do.
    std::size_t k = i + 1;
    bool ok = len > 0;
    if (ok) {
      if (k < n && p[k] >= lo && p[k] <= hi) {
        ++k;
        while (k < i + len && cont(k)) ++k;
        ok = k == i + len;
      } else {
        ok = false;
      }
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes at the byte that broke the sequence, since it may itself start a valid character.
      i = k;
    }
  }
  return out;
}

namespace {

// Length of the white-space character starting at s[i] (0 when none); UTF-8 input.
std::size_t ws_len_at(std::string_view s, std::size_t i) {
  // Reads past the end yield 0, which matches no pattern, so a truncated sequence counts as no
  // white space.
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
  if (c == 0xE2 && b(i + 1) == 0x80) {
    unsigned char d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending at s[end-1] (0 when none).
std::size_t ws_len_before(std::string_view s, std::size_t end) {
  // Tries the shortest length first and accepts only an exact fit. For a text ending in E3 80 80,
  // lengths 1 and 2 start on a continuation byte and fail, and length 3 matches. The test against
  // end keeps the subtraction from going below zero.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (ws_len_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

// The front is trimmed first; a text of white space alone brings b up to e, so the second loop
// does not run and the result is empty.
std::string trim_unicode(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = ws_len_at(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = ws_len_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

// Copying byte by byte cannot split a character wrongly, because ws_len_at never matches on a
// continuation byte.
std::vector<std::string> split_unicode(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = ws_len_at(s, i);
    if (n > 0) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
      i += n;
    } else {
      word.push_back(s[i]);
      ++i;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Works on bytes and ignores the locale, so multi-byte UTF-8 characters pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_float(double f) {
  if (std::isnan(f)) return "floating point `NaN`";
  if (std::isinf(f)) return f > 0 ? "floating point `inf`" : "floating point `-inf`";
  char buf[400];
  const double mag = std::fabs(f);
  // Plain digits where they stay readable, the exponent form beyond.
  auto res = (mag == 0 || (mag >= 1e-5 && mag < 1e17))
                 ? std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, f);
  std::string digits(buf, res.ptr);
  // Keeps a whole-valued float distinct from an integer in messages: 2 becomes 2.0, while 1e+300
  // already shows its exponent.
  if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
  return "floating point `" + digits + "`";
}

void Reader::fail(std::string_view message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw ReadError(std::string(message) + " at line " + std::to_string(line) + " column " +
                  std::to_string(column));
}

// Moves pos_ over white space but not over the byte returned, so repeated calls give the same
// answer.
int Reader::peek() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek_raw();
}

void Reader::finish() {
  if (peek() != -1) {
    ++pos_;
    fail("trailing characters");
  }
}

// Checks only the letters of the literal. In "truex" the x is left for the next step, which
// refuses it as a missing separator or as trailing characters.
void Reader::parse_ident(std::string_view rest) {
  ++pos_;  // the first letter, already checked
  for (char want : rest) {
    int c = peek_raw();
    if (c == -1) fail("EOF while parsing a value");
    ++pos_;
    if (c != static_cast<unsigned char>(want)) fail("expected ident");
  }
}

// Returns the decoded content with pos_ just past the closing quote. Unescaped bytes from 0x80 up
// are copied unchanged.
std::string Reader::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  // Takes exactly four digits in either case and leaves pos_ after the last one read.
  auto hex4 = [this]() -> std::uint32_t {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int c = peek_raw();
      if (c == -1) fail("EOF while parsing a string");
      ++pos_;
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  for (;;) {
    // Uses peek_raw() because white space inside a string is content, which peek() would swallow.
    int c = peek_raw();
    if (c == -1) fail("EOF while parsing a string");
    ++pos_;
    if (c == '"') return out;
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int e = peek_raw();
    if (e == -1) fail("EOF while parsing a string");
    ++pos_;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek_raw() != '\\') fail("unexpected end of hex escape");
          ++pos_;
          if (peek_raw() != 'u') fail("unexpected end of hex escape");
          ++pos_;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

// Walks the JSON number grammar first and converts afterwards. The kind tells which member holds
// the result: u for Pos, i for Neg, f for Float. A fraction or an exponent makes a Float even when
// the value is whole, as in 1.0 or 1e2.
Reader::Number Reader::parse_number() {
  std::size_t start = pos_;
  bool neg = false;
  if (peek_raw() == '-') {
    neg = true;
    ++pos_;
  }
  auto digit = [this] {
    int c = peek_raw();
    return c >= '0' && c <= '9';
  };
  if (!digit()) {
    if (peek_raw() != -1) ++pos_;
    fail("invalid number");
  }
  // A leading zero ends the integer part. "012" reads as 0, and the "1" is then refused by
  // whatever expects a separator or the end.
  if (peek_raw() == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (peek_raw() == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) fail("invalid number");
    while (digit()) ++pos_;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    is_float = true;
    ++pos_;
    if (peek_raw() == '+' || peek_raw() == '-') ++pos_;
    if (!digit()) fail("invalid number");
    while (digit()) ++pos_;
  }
  std::string_view lit = text_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    if (neg) {
      // The literal keeps its minus sign, so the lowest 64-bit value can be read. When the range
      // is exceeded, ec is set and control falls through to the floating-point branch.
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n.i);
      if (r.ec == std::errc()) {
        n.kind = Number::Neg;
        return n;
      }
    } else {
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n.u);
      if (r.ec == std::errc()) {
        n.kind = Number::Pos;
        return n;
      }
    }
  }
  // Integers outside the 64-bit ranges are held as floating point, like numbers with a fraction.
  n.kind = Number::Float;
  // strtod needs a terminated string, and lit is only a view into the text.
  std::string copy(lit);
  n.f = std::strtod(copy.c_str(), nullptr);
  // 1e400, for example, overflows to infinity and is refused.
  if (std::isinf(n.f)) fail("number out of range");
  return n;
}

// Scalars are really parsed, so a malformed one fails with its own syntax error instead of a type
// mismatch. Arrays and objects are named from their bracket and left unread.
std::string Reader::describe_next() {
  int c = peek();
  switch (c) {
    case -1:
      fail("EOF while parsing a value");
    case '[':
      return "sequence";
    case '{':
      return "map";
    case '"': {
      std::string s = parse_string();
      return hide_strings_ ? std::string("string (content hidden)") : describe_string(s);
    }
    case 't':
      parse_ident("rue");
      return "boolean `true`";
    case 'f':
      parse_ident("alse");
      return "boolean `false`";
    case 'n':
      parse_ident("ull");
      return "null";
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = parse_number();
        if (n.kind == Number::Pos) return "integer `" + std::to_string(n.u) + "`";
        if (n.kind == Number::Neg) return "integer `" + std::to_string(n.i) + "`";
        return describe_float(n.f);
      }
      ++pos_;
      fail("expected value");
  }
}

void Reader::invalid_type_here(std::string_view what) {
  // Must come before fail(), because describing a scalar moves pos_ and the message reports that
  // position. Reading "true" as a text reports column 4, whereas "[1]" stays at column 0.
  std::string found = describe_next();
  fail("invalid type: " + found + ", expected " + std::string(what));
}

// A null is a type mismatch here, so a caller with an optional field tries take_null() first.
std::string Reader::read_text() {
  if (peek() == '"') return parse_string();
  invalid_type_here("a string");
}

std::string Reader::read_text(std::size_t max_bytes) {
  std::string text = read_text();
  if (text.size() > max_bytes) {
    fail("invalid length " + std::to_string(text.size()) + ", expected a string of at most " +
         std::to_string(max_bytes) + " bytes");
  }
  return text;
}

bool Reader::read_bool() {
  int c = peek();
  if (c == 't') {
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    parse_ident("alse");
    return false;
  }
  invalid_type_here("a boolean");
}

// An "n" commits to the literal, since no other JSON value starts with it; "nul" therefore throws
// instead of returning false.
bool Reader::take_null() {
  if (peek() != 'n') return false;
  parse_ident("ull");
  return true;
}

// Neg already fits; only Pos can exceed the signed range. 9223372036854775808 fails as an invalid
// value, and 1.0 as an invalid type.
std::int64_t Reader::read_i64() {
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = parse_number();
    if (n.kind == Number::Neg) return n.i;
    if (n.kind == Number::Pos) {
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n.u);
      }
      fail("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
    }
    fail("invalid type: " + describe_float(n.f) + ", expected i64");
  }
  invalid_type_here("i64");
}

// 65535 is the last value accepted. 65536 and -1 fail as invalid values, 80.0 as an invalid type.
std::uint16_t Reader::read_u16() {
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = parse_number();
    if (n.kind == Number::Pos) {
      if (n.u <= 65535) return static_cast<std::uint16_t>(n.u);
      fail("invalid value: integer `" + std::to_string(n.u) + "`, expected u16");
    }
    if (n.kind == Number::Neg) {
      fail("invalid value: integer `" + std::to_string(n.i) + "`, expected u16");
    }
    fail("invalid type: " + describe_float(n.f) + ", expected u16");
  }
  invalid_type_here("u16");
}

void Reader::skip_value() {
  skip_depth(0);
}

// A skipped value is still checked in full for syntax. The depth starts at 0 for the skipped value
// itself, so a value inside 128 containers passes and one inside 129 fails; containers around the
// skip_value() call are not counted.
void Reader::skip_depth(int depth) {
  if (depth > kMaxDepth) fail("recursion limit exceeded");
  int c = peek();
  if (c == '[') {
    Seq seq = seq_begin();
    while (seq_next(seq)) skip_depth(depth + 1);
    return;
  }
  if (c == '{') {
    read_object("", [&](const std::string&) { skip_depth(depth + 1); });
    return;
  }
  describe_next();  // scalars: read and forget
}

bool Reader::at_array() {
  return peek() == '[';
}
bool Reader::at_object() {
  return peek() == '{';
}

// Keys reach the callback in text order, repeats included, so refusing duplicates is the
// callback's task. At the top of the loop c holds the next unread byte, which must open a key.
void Reader::read_object(std::string_view what,
                         const std::function<void(const std::string&)>& field) {
  if (peek() != '{') invalid_type_here(what);
  ++pos_;
  int c = peek();
  if (c == '}') {
    ++pos_;
    return;
  }
  for (;;) {
    if (c == -1) fail("EOF while parsing an object");
    if (c != '"') {
      ++pos_;
      fail("key must be a string");
    }
    std::string key = parse_string();
    c = peek();
    if (c == -1) fail("EOF while parsing an object");
    if (c != ':') {
      ++pos_;
      fail("expected `:`");
    }
    ++pos_;
    // The callback has to leave pos_ right after the value. If it consumes nothing, the value's
    // own first byte is taken for the separator and refused.
    field(key);
    c = peek();
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == '}') {
        ++pos_;
        fail("trailing comma");
      }
      continue;
    }
    if (c == '}') {
      ++pos_;
      return;
    }
    if (c == -1) fail("EOF while parsing an object");
    ++pos_;
    fail("expected `,` or `}`");
  }
}

// Steps over one byte unchecked, so at_array() must have returned true before. The state lives in
// the returned Seq, which lets nested arrays be walked with one Reader.
Reader::Seq Reader::seq_begin() {
  peek();
  ++pos_;  // the caller checked the bracket
  return Seq{};
}

// The caller reads one element after each true. For "[1,2]" the first call stands at 1, the second
// passes the comma and stands at 2, and the third consumes the bracket and returns false.
bool Reader::seq_next(Seq& seq) {
  // Once the bracket is consumed, further calls must not touch what follows the array.
  if (seq.done) return false;
  int c = peek();
  if (c == ']') {
    ++pos_;
    seq.done = true;
    return false;
  }
  // No comma is due before the first element. For "[,1]" this returns true and the element read
  // refuses the comma.
  if (seq.first) {
    seq.first = false;
    if (c == -1) fail("EOF while parsing a list");
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek();
    if (c == ']') {
      ++pos_;
      fail("trailing comma");
    }
    if (c == -1) fail("EOF while parsing a value");
    return true;
  }
  if (c == -1) fail("EOF while parsing a list");
  ++pos_;
  fail("expected `,` or `]`");
}

// Serves reads of a fixed number of elements: after two reads from "[1,2,3]" the comma shows a
// third element and the call fails.
void Reader::seq_end(Seq& seq) {
  if (seq.done) return;
  int c = peek();
  if (c == ']') {
    ++pos_;
    seq.done = true;
    return;
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') {
      ++pos_;
      fail("trailing comma");
    }
    fail("trailing characters");
  }
  if (c == -1) fail("EOF while parsing a list");
  ++pos_;
  fail("expected `,` or `]`");
}

}  // namespace zul::json_text
