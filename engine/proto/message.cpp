/*
 * Encodes, decodes and prints the engine's messages from one table per message. WEXO_MESSAGE fills
 * a Schema with Field entries, each tying a number and a member to a kind that sizes, writes,
 * reads and prints it, and the generic functions walk that tuple. Encoding takes two passes:
 * compute_size stores each message's byte count in cached_size, then write_to takes nested lengths
 * from there, so sizing must come first and the message must not change in between. Decoding loops
 * over keys, gives each to the field that accepts it and passes the rest to the reader's
 * unknown-field handling.
 */
#include "engine/proto/message.h"

#include <climits>
#include <tuple>

namespace wexo {

using proto::Key;
using proto::Reader;
using proto::WireType;
using proto::Writer;

// The nullptr for other numbers is what makes show_enum fall back to the decimal value.
const char* punch_nat_type_name(std::int32_t v) {
  switch (v) {
    case 0:
      return "Symmetric";
    case 1:
      return "Cone";
    default:
      return nullptr;
  }
}

const char* punch_nat_model_name(std::int32_t v) {
  static const char* const names[] = {"All",     "IPv4",    "IPv6",   "IPv4Tcp",
                                      "IPv4Udp", "IPv6Tcp", "IPv6Udp"};
  // The bound is the last index of the table, so a new name needs both changed together.
  return v >= 0 && v <= 6 ? names[v] : nullptr;
}

namespace {

constexpr WireType kVarint = WireType::Varint;
constexpr WireType kLen = WireType::LengthDelimited;
constexpr WireType kFixed32 = WireType::Fixed32;

// Debug form: "Name { field: value, ... , unknown_fields: {...} }", defaults included.
class Debug {
 public:
  // No space after the brace: field() puts one before the first entry, and done() one before the
  // closing brace.
  explicit Debug(const char* name) : out_(std::string(name) + " {") {}
  void field(const char* name, const std::string& value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
  }
  std::string done(const proto::UnknownFields& u) {
    // Goes through field() like a member, so it is listed last and gets its comma from the same
    // first_ state.
    field("unknown_fields", u.debug());
    return out_ + " }";
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Text form: the Protocol Buffers text format on one line, defaults left out.
class Text {
 public:
  void field(const char* name, const std::string& value) {
    sep();
    out_ += name;
    out_ += ": ";
    out_ += value;
  }
  // An element with no text still appears, as "name {}", so the number of elements can be read
  // from the output.
  void message(const char* name, const std::string& inner) {
    sep();
    out_ += std::string(name) + (inner.empty() ? " {}" : " { " + inner + " }");
  }
  std::string done(const proto::UnknownFields& u) {
    std::string t = u.text();
    // Without this test, a message with no unknown fields would end in a stray space.
    if (!t.empty()) {
      sep();
      out_ += t;
    }
    return out_;
  }

 private:
  void sep() {
    // Empty output serves as the mark for the first entry, since an entry writes at least its
    // name.
    if (!out_.empty()) out_ += ' ';
  }
  std::string out_;
};

std::string show_string(const std::string& s) {
  return proto::quote(s);
}
std::string show_bytes(const ProtoBytes& b) {
  return proto::quote(b);
}
std::string show_bool(bool v) {
  return v ? "true" : "false";
}
// Takes the widest type, so uint32, fixed32 and uint64 fields share it.
std::string show_number(std::uint64_t v) {
  return std::to_string(v);
}
// The name lookup is a template argument, so show_enum<Names> is an ordinary one-argument function
// that Singular can take as Show.
template <const char* (*Names)(std::int32_t)>
std::string show_enum(std::int32_t v) {
  const char* n = Names(v);
  return n ? n : std::to_string(v);
}
template <class T, class Show>
std::string show_list(const std::vector<T>& v, Show show) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + show(v[i]);
  return s + "]";
}

// A field kind says how one member is sized, written, read and shown. Each member is passed as
// the field's own type, so a kind's templates deduce it.

// A singular field under implicit presence: nothing is written or shown as text for a default.
// A later occurrence on the wire replaces an earlier one.
template <WireType W, auto Size, auto Write, auto Read, auto Show>
struct Singular {
  // The right number with another wire type is not an error here: the key is simply not accepted
  // and the field is treated as unknown.
  static bool accepts(WireType t) { return t == W; }
  template <class T>
  static std::size_t size(const T& v) {
    // Must equal the bytes Write emits, key included, because the output buffer is allocated from
    // it. Size is not told the field number, so it cannot allow for longer keys: numbers up to 15
    // fit a one-byte key (15 << 3 | 2 = 122), while 16 starts at 128 and needs two.
    return Size(v);
  }
  template <class T>
  static void write(Writer& w, std::uint32_t number, const T& v) {
    Write(w, number, v);
  }
  template <class T>
  static Status read(Reader& r, WireType, T& v) {
    auto x = (r.*Read)();
    if (!x) return fail(x.error());
    // Assigned only after a successful read, so a failed one leaves the member as it was.
    v = std::move(*x);
    return {};
  }
  template <class T>
  static std::string debug(const T& v) {
    return Show(v);
  }
  template <class T>
  static void text(Text& t, const char* name, const T& v) {
    // The default is the type's own empty value: zero, false, or an empty string or byte vector.
    if (v != T{}) t.field(name, Show(v));
  }
};

using String =
    Singular<kLen, proto::size_string, proto::write_string, &Reader::string, show_string>;
using Bytes = Singular<kLen, proto::size_bytes, proto::write_bytes, &Reader::bytes, show_bytes>;
using Bool = Singular<kVarint, proto::size_bool, proto::write_bool, &Reader::boolean, show_bool>;
using Uint32 =
    Singular<kVarint, proto::size_varint, proto::write_varint, &Reader::uint32, show_number>;
using Uint64 =
    Singular<kVarint, proto::size_varint, proto::write_varint, &Reader::uint64, show_number>;
using Fixed32 =
    Singular<kFixed32, proto::size_fixed32, proto::write_fixed32, &Reader::fixed32, show_number>;
template <const char* (*Names)(std::int32_t)>
using Enum =
    Singular<kVarint, proto::size_enum, proto::write_enum, &Reader::enum_value, show_enum<Names>>;
using NatType = Enum<punch_nat_type_name>;
using NatModel = Enum<punch_nat_model_name>;

// A secret string or bytes field: the debug and text forms show only its length.
template <class K>
struct Masked : K {
  template <class T>
  static std::string debug(const T& v) {
    // Hides the inherited debug, since Field calls the kind by name; sizing, writing and reading
    // still come from K, so the wire carries the real value.
    return "<" + std::to_string(v.size()) + " bytes>";
  }
  template <class T>
  static void text(Text& t, const char* name, const T& v) {
    // Needs its own version because the inherited text calls Show directly and would print the
    // secret. The quotes keep it a string value: a 16-byte token prints as "<16 bytes>".
    if (!v.empty()) t.field(name, "\"" + debug(v) + "\"");
  }
};

// A repeated uint32 scalar: written unpacked, one key per element (a zero included); read both
// unpacked (the element's wire type) and packed (a length-delimited run).
template <WireType W, auto Read, auto ReadPacked>
struct Repeated {
  using List = std::vector<std::uint32_t>;
  static bool accepts(WireType t) { return t == W || t == kLen; }
  static std::size_t size(const List& v) {
    // One key byte plus four value bytes per element, so three addresses take 15 bytes. This too
    // holds only for field numbers up to 15.
    if constexpr (W == kFixed32) return v.size() * 5;
    std::size_t n = 0;
    // The 1 is the key byte; 300 needs a two-byte varint and so counts 3 in all.
    for (auto x : v) n += 1 + proto::varint_size(x);
    return n;
  }
  static void write(Writer& w, std::uint32_t number, const List& v) {
    for (auto x : v) {
      w.key(number, W);
      if constexpr (W == kFixed32) {
        w.fixed32(x);
      } else {
        w.varint(x);
      }
    }
  }
  static Status read(Reader& r, WireType t, List& v) {
    if (t == kLen) return (r.*ReadPacked)(v);
    auto x = (r.*Read)();
    if (!x) return fail(x.error());
    // Appends, so elements sent under separate keys keep their wire order.
    v.push_back(*x);
    return {};
  }
  static std::string debug(const List& v) { return show_list(v, show_number); }
  static void text(Text& t, const char* name, const List& v) {
    // Zeros are shown as well, unlike in a singular field, because dropping one would change the
    // list.
    for (auto x : v) t.field(name, show_number(x));
  }
};

using RepeatedFixed32 = Repeated<kFixed32, &Reader::fixed32, &Reader::packed_fixed32>;
using RepeatedUint32 = Repeated<kVarint, &Reader::uint32, &Reader::packed_uint32>;

// A repeated message: key + length + element each, an all-default element as length 0.
struct Messages {
  static bool accepts(WireType t) { return t == kLen; }
  template <class E>
  static std::size_t size(const std::vector<E>& list) {
    std::size_t n = 0;
    for (const auto& e : list) {
      // Besides returning the size, this call leaves it in the element's cached_size, which
      // write() needs later.
      std::size_t s = e.compute_size();
      // Key, length prefix, body: a 200-byte element takes 1 + 2 + 200 = 203 bytes.
      n += 1 + proto::varint_size(s) + s;
    }
    return n;
  }
  // Uses the sizes the size pass remembered in each element.
  template <class E>
  static void write(Writer& w, std::uint32_t number, const std::vector<E>& list) {
    for (const auto& e : list) {
      w.key(number, kLen);
      // The length goes before the body, so it has to be known by now. If the element changed
      // after sizing, this prefix would no longer match what write_to emits.
      w.varint(e.cached_size.value);
      e.write_to(w);
    }
  }
  template <class E>
  static Status read(Reader& r, WireType, std::vector<E>& list) {
    auto s = r.length_delimited();
    if (!s) return fail(s.error());
    // Checked before descending, so the nesting in the input cannot drive the recursion deeper
    // than kMaxDepth; a depth equal to the limit is still allowed.
    if (r.depth() + 1 > proto::kMaxDepth) return fail(proto::decode_error("nesting too deep"));
    // The inner reader spans just this element's bytes, so its end is the element's end and a
    // field in it cannot run into the next one.
    Reader inner(*s, r.depth() + 1);
    E e;
    if (auto st = E::merge_from(inner, e); !st) return st;
    // Reached only when the whole element decoded, so the list never receives a partly read one.
    list.push_back(std::move(e));
    return {};
  }
  template <class E>
  static std::string debug(const std::vector<E>& list) {
    return show_list(list, [](const E& e) { return e.debug(); });
  }
  template <class E>
  static void text(Text& t, const char* name, const std::vector<E>& list) {
    for (const auto& e : list) t.message(name, e.text());
  }
};

// One field of a message: its number, its name in the debug and text forms, its member and its
// kind.
template <class K, class M, class T>
struct Field {
  std::uint32_t number;
  const char* name;
  // A pointer to member rather than a reference, so one constexpr table serves all instances of
  // the message.
  T M::*member;

  std::size_t size(const M& m) const { return K::size(m.*member); }
  void write(Writer& w, const M& m) const { K::write(w, number, m.*member); }
  bool accepts(const Key& k) const { return k.field == number && K::accepts(k.type); }
  Status read(Reader& r, const Key& k, M& m) const { return K::read(r, k.type, m.*member); }
  void debug(Debug& d, const M& m) const { d.field(name, K::debug(m.*member)); }
  void text(Text& t, const M& m) const { K::text(t, name, m.*member); }
};

// Deduces the message and member types from the pointer, leaving only the kind to be named by the
// caller.
template <class K, class M, class T>
constexpr Field<K, M, T> field(std::uint32_t number, const char* name, T M::*member) {
  return {number, name, member};
}

// Each message's name and fields, in ascending field number.
template <class M>
struct Schema;

template <class M, class Fn>
void for_each_field(Fn&& fn) {
  // The comma fold runs left to right, so the order of the fields in the tuple is their order on
  // the wire and in the printed forms.
  std::apply([&](const auto&... f) { (fn(f), ...); }, Schema<M>::fields);
}

template <class M>
std::size_t size_fields(const M& m) {
  // Unknown fields are written after the known ones and must be counted too, or write_fields would
  // run past the buffer.
  std::size_t n = m.unknown_fields.compute_size();
  for_each_field<M>([&](const auto& f) { n += f.size(m); });
  // cached_size is mutable, which lets a const message remember its size for the parent that
  // embeds it.
  m.cached_size.value = n;
  return n;
}

template <class M>
void write_fields(const M& m, Writer& w) {
  for_each_field<M>([&](const auto& f) { f.write(w, m); });
  m.unknown_fields.write(w);
}

template <class M>
Status merge_fields(Reader& r, M& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    Status st;
    bool known = std::apply(
        [&](const auto&... f) { return ((f.accepts(*k) && (st = f.read(r, *k, m), true)) || ...); },
        Schema<M>::fields);
    if (!known) st = r.unknown(*k, m.unknown_fields);
    // Covers both a failed field read and a failed unknown field, and ends the merge with m partly
    // filled.
    if (!st) return st;
  }
  return {};
}

template <class M>
Result<ProtoBytes> encode_message(const M& m) {
  // Not just a measurement: it also fills the cached sizes that write_to depends on.
  std::size_t n = m.compute_size();
  // Tested before allocating. A message of 2147483647 bytes still passes, one byte more fails.
  if (n > static_cast<std::size_t>(INT32_MAX)) {
    return fail(Error::other("message too large: " + std::to_string(n) + " bytes"));
  }
  ProtoBytes out(n);
  // The writer is given a bare pointer and no length, so the agreement of the two passes is what
  // keeps it inside the buffer.
  Writer w(out.data());
  m.write_to(w);
  return out;
}

template <class M>
Result<M> decode_message(std::span<const std::uint8_t> bytes) {
  M m;
  // The outermost message is depth 0; its repeated messages are read at depth 1.
  Reader r(bytes, 0);
  // On failure only the error is returned and the partly filled m is dropped.
  if (auto st = M::merge_from(r, m); !st) return fail(st.error());
  return m;
}

template <class M>
std::string debug_fields(const M& m) {
  Debug d(Schema<M>::name);
  for_each_field<M>([&](const auto& f) { f.debug(d, m); });
  // Unlike the text form, this lists fields at their default too, so the result has an entry for
  // each field in the schema.
  return d.done(m.unknown_fields);
}

template <class M>
std::string text_fields(const M& m) {
  Text t;
  for_each_field<M>([&](const auto& f) { f.text(t, m); });
  return t.done(m.unknown_fields);
}

}  // namespace

// Returns where the writer stopped, so the result minus out is the number of bytes written.
std::uint8_t* punch_info_write_fields(const PunchInfo& m, std::uint8_t* out) {
  Writer w(out);
  m.write_to(w);
  return w.pos();
}

// Describes a message once; its codec and its debug and text forms follow from the description.
#define WEXO_FIELD(Kind, number, member) field<Kind>(number, #member, &M::member)
// The Schema specialization comes first because the member functions below it instantiate
// templates that need it. Its alias M is what WEXO_FIELD's &M::member refers to, and the field
// list is variadic because it contains commas. Messages that embed others call their member
// functions from the header, so the descriptions may stand in any order.
#define WEXO_MESSAGE(Name, ...)                                    \
  namespace {                                                      \
  template <>                                                      \
  struct Schema<Name> {                                            \
    using M = Name;                                                \
    static constexpr const char* name = #Name;                     \
    static constexpr auto fields = std::tuple{__VA_ARGS__};        \
  };                                                               \
  }                                                                \
  std::size_t Name::compute_size() const {                         \
    return size_fields(*this);                                     \
  }                                                                \
  void Name::write_to(Writer& w) const {                           \
    write_fields(*this, w);                                        \
  }                                                                \
  Result<ProtoBytes> Name::encode() const {                        \
    return encode_message(*this);                                  \
  }                                                                \
  Status Name::merge_from(Reader& r, Name& m) {                    \
    return merge_fields(r, m);                                     \
  }                                                                \
  Result<Name> Name::decode(std::span<const std::uint8_t> bytes) { \
    return decode_message<Name>(bytes);                            \
  }                                                                \
  std::string Name::debug() const {                                \
    return debug_fields(*this);                                    \
  }                                                                \
  std::string Name::text() const {                                 \
    return text_fields(*this);                                     \
  }

// A version of "1.0" with secret true and no key_finger encodes as 0A 03 31 2E 30 10 01: key 1 <<
// 3 | 2, length 3, the text, then key 2 << 3 | 0 and the value 1. The numbers are the wire
// contract; the member names appear only in the printed forms, so renaming a member changes the
// output of debug() and text() but not the encoding.
WEXO_MESSAGE(HandshakeRequest, WEXO_FIELD(String, 1, version), WEXO_FIELD(Bool, 2, secret),
             WEXO_FIELD(String, 3, key_finger))

WEXO_MESSAGE(HandshakeResponse, WEXO_FIELD(String, 1, version), WEXO_FIELD(Bool, 2, secret),
             WEXO_FIELD(Bytes, 3, public_key), WEXO_FIELD(String, 4, key_finger))

// The token and key are secrets.
WEXO_MESSAGE(SecretHandshakeRequest, WEXO_FIELD(Masked<String>, 1, token),
             WEXO_FIELD(Masked<Bytes>, 2, key))

// The network token is a secret, and so is the machine code (with it and the configuration
// server's public salt, the node's sealed configuration can be fetched and opened).
WEXO_MESSAGE(RegistrationRequest, WEXO_FIELD(Masked<String>, 1, token),
             WEXO_FIELD(Masked<String>, 2, device_id), WEXO_FIELD(String, 3, name),
             WEXO_FIELD(Bool, 4, is_fast), WEXO_FIELD(String, 5, version),
             WEXO_FIELD(Fixed32, 6, virtual_ip), WEXO_FIELD(Bool, 7, allow_ip_change),
             WEXO_FIELD(Bool, 8, client_secret), WEXO_FIELD(Bytes, 9, client_secret_hash),
             WEXO_FIELD(String, 10, client_version))

WEXO_MESSAGE(DeviceInfo, WEXO_FIELD(String, 1, name), WEXO_FIELD(Fixed32, 2, virtual_ip),
             WEXO_FIELD(Uint32, 3, device_status), WEXO_FIELD(Bool, 4, client_secret),
             WEXO_FIELD(Bytes, 5, client_secret_hash), WEXO_FIELD(Bool, 6, wireguard),
             WEXO_FIELD(String, 7, client_version))

WEXO_MESSAGE(RegistrationResponse, WEXO_FIELD(Fixed32, 1, virtual_ip),
             WEXO_FIELD(Fixed32, 2, virtual_gateway), WEXO_FIELD(Fixed32, 3, virtual_netmask),
             WEXO_FIELD(Uint32, 4, epoch), WEXO_FIELD(Messages, 5, device_info_list),
             WEXO_FIELD(Fixed32, 6, public_ip), WEXO_FIELD(Uint32, 7, public_port),
             WEXO_FIELD(Bytes, 8, public_ipv6))

WEXO_MESSAGE(DeviceList, WEXO_FIELD(Uint32, 1, epoch), WEXO_FIELD(Messages, 2, device_info_list))

WEXO_MESSAGE(PunchInfo, WEXO_FIELD(RepeatedFixed32, 2, public_ip_list),
             WEXO_FIELD(Uint32, 3, public_port), WEXO_FIELD(Uint32, 4, public_port_range),
             WEXO_FIELD(NatType, 5, nat_type), WEXO_FIELD(Bool, 6, reply),
             WEXO_FIELD(Fixed32, 7, local_ip), WEXO_FIELD(Uint32, 8, local_port),
             WEXO_FIELD(Bytes, 9, ipv6), WEXO_FIELD(Uint32, 10, ipv6_port),
             WEXO_FIELD(Uint32, 11, tcp_port), WEXO_FIELD(RepeatedUint32, 12, udp_ports),
             WEXO_FIELD(RepeatedUint32, 13, public_ports), WEXO_FIELD(Uint32, 14, public_tcp_port),
             WEXO_FIELD(NatModel, 15, punch_model))

WEXO_MESSAGE(RouteItem, WEXO_FIELD(Fixed32, 1, next_ip))

WEXO_MESSAGE(ClientStatusInfo, WEXO_FIELD(Fixed32, 1, source), WEXO_FIELD(Messages, 2, p2p_list),
             WEXO_FIELD(Uint64, 3, up_stream), WEXO_FIELD(Uint64, 4, down_stream),
             WEXO_FIELD(NatType, 5, nat_type))

}  // namespace wexo
