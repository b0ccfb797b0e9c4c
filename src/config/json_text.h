// A strict JSON text reader for records that are read straight from the text: the decrypted node
// configuration and a node's service catalogue. Unlike the generic value, it sees every key as
// written, so a repeated key can be refused, and every failure names the line and column where
// reading stood. Failure texts follow one wording throughout ("invalid type: {found}, expected
// {what}", "missing field `{}`", "duplicate field `{}`", "invalid length {}, expected {}",
// "trailing characters", ...), each followed by " at line L column C".
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zul::json_text {

// Thrown inside a read and caught by the record reader that started it; never leaves this area.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Reader {
 public:
  // hide_strings: found strings are described without their content, for texts that may hold
  // secrets (a decrypted node configuration), since failure texts end up in logs.
  explicit Reader(std::string_view text, bool hide_strings = false)
      : text_(text), hide_strings_(hide_strings) {}

  // The value rules of the record fields.
  std::string read_text();
  // A text of at most max_bytes (UTF-8, after decoding); a longer one fails as "invalid length
  // {n}, expected a string of at most {max_bytes} bytes".
  std::string read_text(std::size_t max_bytes);
  std::int64_t read_i64();
  std::uint16_t read_u16();
  bool read_bool();
  // True (and the literal consumed) when the next value is null.
  bool take_null();
  void skip_value();

  // Walks an object: `field` is called with each decoded key, positioned at its value, and must
  // consume the value. Any other next value fails as "invalid type: ..., expected {what}".
  void read_object(std::string_view what, const std::function<void(const std::string&)>& field);
  // True when the next value is an array or an object (nothing consumed).
  bool at_array();
  bool at_object();

  // Sequence access: begin() consumes "[", next() reports whether another element follows (and
  // stands at it; at the closing "]" it consumes it), end() requires the closing "]" when next()
  // has not seen it yet (a further element is "trailing characters").
  struct Seq {
    bool first = true;
    bool done = false;
  };
  Seq seq_begin();
  bool seq_next(Seq& seq);
  void seq_end(Seq& seq);

  // Fails at the current position with the found value described (and consumed when scalar).
  [[noreturn]] void invalid_type_here(std::string_view what);
  // Fails with `message` and the current position.
  [[noreturn]] void fail(std::string_view message) const;
  // After the top-level value: only white space may follow.
  void finish();

 private:
  int peek();  // next byte after white space, -1 at the end
  int peek_raw() const {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  std::string parse_string();  // at the opening quote
  void parse_ident(std::string_view rest);
  struct Number {
    enum Kind { Pos, Neg, Float } kind = Pos;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number parse_number();
  std::string describe_next();  // consumes a scalar to describe it; arrays and objects are not
  void skip_depth(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool hide_strings_ = false;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD (decoding never fails).
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode white space at either end.
std::string trim_unicode(std::string_view s);
// The words between runs of Unicode white space, empty pieces dropped.
std::vector<std::string> split_unicode(std::string_view s);
// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// The found-value descriptions shared with the value readers.
std::string describe_string(std::string_view s);
std::string describe_float(double f);

// Reads text: the whole-body rule around `read_value` (empty text, trailing characters), turning a
// failure into its text.
template <class T, class F>
T read_document(std::string_view text, F&& read_value, std::string* error,
                bool hide_strings = false) {
  try {
    Reader r(text, hide_strings);
    T value = read_value(r);
    r.finish();
    return value;
  } catch (const ReadError& e) {
    *error = e.what();
    return T{};
  }
}

}  // namespace zul::json_text
