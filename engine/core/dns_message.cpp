/*
 * Encodes a DNS query with one question and decodes replies into id, flags and raw answer records.
 * Replies are walked front to back with a single offset: the questions are stepped over, then each
 * answer is bounds-checked before it is copied. Malformed input comes back as an invalid-data
 * error, never as a partial result. The functions share no state.
 */
#include "engine/core/dns_message.h"

namespace wexo::dns {

namespace {

// Does no bounds check: the caller must already know that at + 1 lies inside b.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Skips a (possibly compressed) name starting at `pos`; returns the position after it.
Result<std::size_t> skip_name(std::span<const std::uint8_t> b, std::size_t pos) {
  for (;;) {
    if (pos >= b.size()) return fail(Error::invalid_data("name out of bounds"));
    std::uint8_t len = b[pos];
    // A pointer takes two bytes and ends the name. It is stepped over, not followed, so the scan
    // only moves forward and must end.
    if ((len & 0xC0) == 0xC0) {
      if (pos + 2 > b.size()) return fail(Error::invalid_data("pointer out of bounds"));
      return pos + 2;
    }
    if (len & 0xC0) return fail(Error::invalid_data("bad label"));
    if (len == 0) return pos + 1;
    // Here len is 1 to 63. For the bytes 3 w w w 0 at 12, pos becomes 16 and the zero there
    // returns 17.
    pos += 1 + len;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> build_query(std::uint16_t id, const std::string& name,
                                              std::uint16_t type) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8),
                                static_cast<std::uint8_t>(id),
                                0x01,
                                0x00,
                                0,
                                1,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
  std::string n = name;
  // Without this, "a.b." would end in an empty label and be refused below.
  if (!n.empty() && n.back() == '.') n.pop_back();
  // 253 characters encode to 255 bytes: each dot turns into a length byte, and the first length
  // byte and the closing zero add two.
  if (n.size() > 253) return fail(Error::invalid_data("domain name too long: " + name));
  std::size_t start = 0;
  while (!n.empty() && start <= n.size()) {
    auto dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    std::size_t len = dot - start;
    // A length above 63 would set the top bits that mark a pointer.
    if (len == 0 || len > 63) return fail(Error::invalid_data("bad label in domain name: " + name));
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
    start = dot + 1;
    if (dot == n.size()) break;
  }
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(0);
  out.push_back(1);
  return out;
}

// Authority and additional records are not read. Matching the id and checking the response bit and
// code are left to the caller.
Result<Message> parse_message(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return fail(Error::invalid_data("message shorter than its header"));
  Message m;
  m.id = be16(b, 0);
  m.flags = be16(b, 2);
  std::size_t qd = be16(b, 4), an = be16(b, 6);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    auto p = skip_name(b, pos);
    if (!p) return fail(p.error());
    // Steps over the question's type and class, two bytes each.
    pos = *p + 4;
    if (pos > b.size()) return fail(Error::invalid_data("question out of bounds"));
  }
  for (std::size_t i = 0; i < an; ++i) {
    auto p = skip_name(b, pos);
    if (!p) return fail(p.error());
    pos = *p;
    if (pos + 10 > b.size()) return fail(Error::invalid_data("record out of bounds"));
    Record r;
    r.type = be16(b, pos);
    std::size_t rdlen = be16(b, pos + 8);
    pos += 10;
    if (pos + rdlen > b.size()) return fail(Error::invalid_data("record data out of bounds"));
    // The copy outlives the datagram, but a compressed name inside it still points into the full
    // message.
    r.data.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + rdlen));
    pos += rdlen;
    m.answers.push_back(std::move(r));
  }
  return m;
}

std::string rcode_name(std::uint8_t code) {
  switch (code) {
    case 0:
      return "NoError";
    case 1:
      return "FormatError";
    case 2:
      return "ServerFailure";
    case 3:
      return "NameError";
    case 4:
      return "NotImplemented";
    case 5:
      return "Refused";
    default:
      return "Reserved(" + std::to_string(code) + ")";
  }
}

// Empty data gives an empty list, and a zero length byte gives an empty string: 2 h i 0 yields
// "hi" and "".
Result<std::vector<std::string>> txt_strings(std::span<const std::uint8_t> data) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t len = data[pos];
    if (pos + 1 + len > data.size()) return fail(Error::invalid_data("txt string out of bounds"));
    out.emplace_back(reinterpret_cast<const char*>(data.data() + pos + 1), len);
    pos += 1 + len;
  }
  return out;
}

}  // namespace wexo::dns
