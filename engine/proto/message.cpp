#include "engine/proto/message.h"

#include <climits>

namespace wexo {

using proto::Key;
using proto::Reader;
using proto::WireType;
using proto::Writer;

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
  return v >= 0 && v <= 6 ? names[v] : nullptr;
}

namespace {

constexpr WireType kVarint = WireType::Varint;
constexpr WireType kLen = WireType::LengthDelimited;
constexpr WireType kFixed32 = WireType::Fixed32;

bool is(const Key& k, std::uint32_t field, WireType t) {
  return k.field == field && k.type == t;
}

template <class M>
Result<ProtoBytes> encode_message(const M& m) {
  std::size_t n = m.compute_size();
  if (n > static_cast<std::size_t>(INT32_MAX)) {
    return fail(Error::other("message too large: " + std::to_string(n) + " bytes"));
  }
  ProtoBytes out(n);
  Writer w(out.data());
  m.write_to(w);
  return out;
}

template <class M>
Result<M> decode_message(std::span<const std::uint8_t> bytes) {
  M m;
  Reader r(bytes, 0);
  if (auto st = M::merge_from(r, m); !st) return fail(st.error());
  return m;
}

template <class M>
Status read_nested(Reader& r, std::vector<M>& list) {
  auto s = r.length_delimited();
  if (!s) return fail(s.error());
  if (r.depth() + 1 > proto::kMaxDepth) return fail(proto::decode_error("nesting too deep"));
  Reader inner(*s, r.depth() + 1);
  M m;
  if (auto st = M::merge_from(inner, m); !st) return st;
  list.push_back(std::move(m));
  return {};
}

template <class M>
std::size_t size_nested(const std::vector<M>& list) {
  std::size_t n = 0;
  for (const auto& e : list) {
    std::size_t s = e.compute_size();
    n += 1 + proto::varint_size(s) + s;
  }
  return n;
}

// Uses the sizes the size pass remembered in each element.
template <class M>
void write_nested(Writer& w, std::uint32_t field, const std::vector<M>& list) {
  for (const auto& e : list) {
    w.key(field, kLen);
    w.varint(e.cached_size.value);
    e.write_to(w);
  }
}

std::size_t size_repeated_fixed32(const std::vector<std::uint32_t>& v) {
  return v.size() * 5;
}
std::size_t size_repeated_uint32(const std::vector<std::uint32_t>& v) {
  std::size_t n = 0;
  for (auto x : v) n += 1 + proto::varint_size(x);
  return n;
}
void write_repeated_fixed32(Writer& w, std::uint32_t field, const std::vector<std::uint32_t>& v) {
  for (auto x : v) {
    w.key(field, kFixed32);
    w.fixed32(x);
  }
}
void write_repeated_uint32(Writer& w, std::uint32_t field, const std::vector<std::uint32_t>& v) {
  for (auto x : v) {
    w.key(field, kVarint);
    w.varint(x);
  }
}

// Reads into a singular field: a later occurrence replaces an earlier one.
#define WEXO_READ(expr, target)       \
  do {                                \
    auto v_ = (expr);                 \
    if (!v_) return fail(v_.error()); \
    target = std::move(*v_);          \
  } while (0)

#define WEXO_TRY(expr)                  \
  do {                                  \
    auto st_ = (expr);                  \
    if (!st_) return fail(st_.error()); \
  } while (0)

// Reads an unpacked element (wire type of the element) or a packed run (wire type 2).
Status read_repeated_uint32(Reader& r, const Key& k, std::vector<std::uint32_t>& out) {
  if (k.type == kLen) return r.packed_uint32(out);
  auto v = r.uint32();
  if (!v) return fail(v.error());
  out.push_back(*v);
  return {};
}

Status read_repeated_fixed32(Reader& r, const Key& k, std::vector<std::uint32_t>& out) {
  if (k.type == kLen) return r.packed_fixed32(out);
  auto v = r.fixed32();
  if (!v) return fail(v.error());
  out.push_back(*v);
  return {};
}

// Debug form: "Name { field: value, ... , unknown_fields: {...} }", defaults included.
class Debug {
 public:
  explicit Debug(const char* name) : out_(std::string(name) + " {") {}
  Debug& field(const char* name, const std::string& value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  Debug& str(const char* name, const std::string& s) { return field(name, proto::quote(s)); }
  Debug& bytes(const char* name, const ProtoBytes& b) { return field(name, proto::quote(b)); }
  Debug& boolean(const char* name, bool v) { return field(name, v ? "true" : "false"); }
  Debug& num(const char* name, std::uint64_t v) { return field(name, std::to_string(v)); }
  Debug& enumeration(const char* name, std::int32_t v, const char* (*names)(std::int32_t)) {
    const char* n = names(v);
    return field(name, n ? n : std::to_string(v));
  }
  Debug& nums(const char* name, const std::vector<std::uint32_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return field(name, s + "]");
  }
  template <class M>
  Debug& messages(const char* name, const std::vector<M>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i].debug();
    return field(name, s + "]");
  }
  std::string done(const proto::UnknownFields& u) {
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
  Text& field(const char* name, const std::string& value) {
    sep();
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  Text& str(const char* name, const std::string& s) {
    return s.empty() ? *this : field(name, proto::quote(s));
  }
  Text& bytes(const char* name, const ProtoBytes& b) {
    return b.empty() ? *this : field(name, proto::quote(b));
  }
  Text& boolean(const char* name, bool v) { return v ? field(name, "true") : *this; }
  Text& num(const char* name, std::uint64_t v) {
    return v ? field(name, std::to_string(v)) : *this;
  }
  Text& enumeration(const char* name, std::int32_t v, const char* (*names)(std::int32_t)) {
    if (!v) return *this;
    const char* n = names(v);
    return field(name, n ? n : std::to_string(v));
  }
  Text& nums(const char* name, const std::vector<std::uint32_t>& v) {
    for (auto x : v) field(name, std::to_string(x));
    return *this;
  }
  template <class M>
  Text& messages(const char* name, const std::vector<M>& v) {
    for (const auto& e : v) {
      sep();
      std::string inner = e.text();
      out_ += std::string(name) + (inner.empty() ? " {}" : " { " + inner + " }");
    }
    return *this;
  }
  std::string done(const proto::UnknownFields& u) {
    std::string t = u.text();
    if (!t.empty()) {
      sep();
      out_ += t;
    }
    return out_;
  }

 private:
  void sep() {
    if (!out_.empty()) out_ += ' ';
  }
  std::string out_;
};

}  // namespace

std::uint8_t* punch_info_write_fields(const PunchInfo& m, std::uint8_t* out) {
  Writer w(out);
  m.write_to(w);
  return w.pos();
}

#define WEXO_MESSAGE_GLUE(Name)                                    \
  Result<ProtoBytes> Name::encode() const {                        \
    return encode_message(*this);                                  \
  }                                                                \
  Result<Name> Name::decode(std::span<const std::uint8_t> bytes) { \
    return decode_message<Name>(bytes);                            \
  }

// ---- HandshakeRequest ----
WEXO_MESSAGE_GLUE(HandshakeRequest)

std::size_t HandshakeRequest::compute_size() const {
  std::size_t n = proto::size_string(version) + proto::size_bool(secret) +
                  proto::size_string(key_finger) + unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void HandshakeRequest::write_to(Writer& w) const {
  proto::write_string(w, 1, version);
  proto::write_bool(w, 2, secret);
  proto::write_string(w, 3, key_finger);
  unknown_fields.write(w);
}

Status HandshakeRequest::merge_from(Reader& r, HandshakeRequest& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kLen)) {
      WEXO_READ(r.string(), m.version);
    } else if (is(*k, 2, kVarint)) {
      WEXO_READ(r.boolean(), m.secret);
    } else if (is(*k, 3, kLen)) {
      WEXO_READ(r.string(), m.key_finger);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string HandshakeRequest::debug() const {
  return Debug("HandshakeRequest")
      .str("version", version)
      .boolean("secret", secret)
      .str("key_finger", key_finger)
      .done(unknown_fields);
}

std::string HandshakeRequest::text() const {
  return Text()
      .str("version", version)
      .boolean("secret", secret)
      .str("key_finger", key_finger)
      .done(unknown_fields);
}

// ---- HandshakeResponse ----
WEXO_MESSAGE_GLUE(HandshakeResponse)

std::size_t HandshakeResponse::compute_size() const {
  std::size_t n = proto::size_string(version) + proto::size_bool(secret) +
                  proto::size_bytes(public_key) + proto::size_string(key_finger) +
                  unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void HandshakeResponse::write_to(Writer& w) const {
  proto::write_string(w, 1, version);
  proto::write_bool(w, 2, secret);
  proto::write_bytes(w, 3, public_key);
  proto::write_string(w, 4, key_finger);
  unknown_fields.write(w);
}

Status HandshakeResponse::merge_from(Reader& r, HandshakeResponse& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kLen)) {
      WEXO_READ(r.string(), m.version);
    } else if (is(*k, 2, kVarint)) {
      WEXO_READ(r.boolean(), m.secret);
    } else if (is(*k, 3, kLen)) {
      WEXO_READ(r.bytes(), m.public_key);
    } else if (is(*k, 4, kLen)) {
      WEXO_READ(r.string(), m.key_finger);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string HandshakeResponse::debug() const {
  return Debug("HandshakeResponse")
      .str("version", version)
      .boolean("secret", secret)
      .bytes("public_key", public_key)
      .str("key_finger", key_finger)
      .done(unknown_fields);
}

std::string HandshakeResponse::text() const {
  return Text()
      .str("version", version)
      .boolean("secret", secret)
      .bytes("public_key", public_key)
      .str("key_finger", key_finger)
      .done(unknown_fields);
}

// ---- SecretHandshakeRequest ----
WEXO_MESSAGE_GLUE(SecretHandshakeRequest)

std::size_t SecretHandshakeRequest::compute_size() const {
  std::size_t n =
      proto::size_string(token) + proto::size_bytes(key) + unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void SecretHandshakeRequest::write_to(Writer& w) const {
  proto::write_string(w, 1, token);
  proto::write_bytes(w, 2, key);
  unknown_fields.write(w);
}

Status SecretHandshakeRequest::merge_from(Reader& r, SecretHandshakeRequest& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kLen)) {
      WEXO_READ(r.string(), m.token);
    } else if (is(*k, 2, kLen)) {
      WEXO_READ(r.bytes(), m.key);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

// The token and key are secrets: the debug and text forms show only their lengths.
std::string SecretHandshakeRequest::debug() const {
  return Debug("SecretHandshakeRequest")
      .field("token", "<" + std::to_string(token.size()) + " bytes>")
      .field("key", "<" + std::to_string(key.size()) + " bytes>")
      .done(unknown_fields);
}

std::string SecretHandshakeRequest::text() const {
  Text t;
  if (!token.empty()) t.field("token", "\"<" + std::to_string(token.size()) + " bytes>\"");
  if (!key.empty()) t.field("key", "\"<" + std::to_string(key.size()) + " bytes>\"");
  return t.done(unknown_fields);
}

// ---- RegistrationRequest ----
WEXO_MESSAGE_GLUE(RegistrationRequest)

std::size_t RegistrationRequest::compute_size() const {
  std::size_t n = proto::size_string(token) + proto::size_string(device_id) +
                  proto::size_string(name) + proto::size_bool(is_fast) +
                  proto::size_string(version) + proto::size_fixed32(virtual_ip) +
                  proto::size_bool(allow_ip_change) + proto::size_bool(client_secret) +
                  proto::size_bytes(client_secret_hash) + proto::size_string(client_version) +
                  unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void RegistrationRequest::write_to(Writer& w) const {
  proto::write_string(w, 1, token);
  proto::write_string(w, 2, device_id);
  proto::write_string(w, 3, name);
  proto::write_bool(w, 4, is_fast);
  proto::write_string(w, 5, version);
  proto::write_fixed32(w, 6, virtual_ip);
  proto::write_bool(w, 7, allow_ip_change);
  proto::write_bool(w, 8, client_secret);
  proto::write_bytes(w, 9, client_secret_hash);
  proto::write_string(w, 10, client_version);
  unknown_fields.write(w);
}

Status RegistrationRequest::merge_from(Reader& r, RegistrationRequest& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kLen)) {
      WEXO_READ(r.string(), m.token);
    } else if (is(*k, 2, kLen)) {
      WEXO_READ(r.string(), m.device_id);
    } else if (is(*k, 3, kLen)) {
      WEXO_READ(r.string(), m.name);
    } else if (is(*k, 4, kVarint)) {
      WEXO_READ(r.boolean(), m.is_fast);
    } else if (is(*k, 5, kLen)) {
      WEXO_READ(r.string(), m.version);
    } else if (is(*k, 6, kFixed32)) {
      WEXO_READ(r.fixed32(), m.virtual_ip);
    } else if (is(*k, 7, kVarint)) {
      WEXO_READ(r.boolean(), m.allow_ip_change);
    } else if (is(*k, 8, kVarint)) {
      WEXO_READ(r.boolean(), m.client_secret);
    } else if (is(*k, 9, kLen)) {
      WEXO_READ(r.bytes(), m.client_secret_hash);
    } else if (is(*k, 10, kLen)) {
      WEXO_READ(r.string(), m.client_version);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

// The network token is a secret: shown only by its length.
std::string RegistrationRequest::debug() const {
  return Debug("RegistrationRequest")
      .field("token", "<" + std::to_string(token.size()) + " bytes>")
      .str("device_id", device_id)
      .str("name", name)
      .boolean("is_fast", is_fast)
      .str("version", version)
      .num("virtual_ip", virtual_ip)
      .boolean("allow_ip_change", allow_ip_change)
      .boolean("client_secret", client_secret)
      .bytes("client_secret_hash", client_secret_hash)
      .str("client_version", client_version)
      .done(unknown_fields);
}

std::string RegistrationRequest::text() const {
  Text t;
  if (!token.empty()) t.field("token", "\"<" + std::to_string(token.size()) + " bytes>\"");
  return t.str("device_id", device_id)
      .str("name", name)
      .boolean("is_fast", is_fast)
      .str("version", version)
      .num("virtual_ip", virtual_ip)
      .boolean("allow_ip_change", allow_ip_change)
      .boolean("client_secret", client_secret)
      .bytes("client_secret_hash", client_secret_hash)
      .str("client_version", client_version)
      .done(unknown_fields);
}

// ---- DeviceInfo ----
WEXO_MESSAGE_GLUE(DeviceInfo)

std::size_t DeviceInfo::compute_size() const {
  std::size_t n = proto::size_string(name) + proto::size_fixed32(virtual_ip) +
                  proto::size_varint(device_status) + proto::size_bool(client_secret) +
                  proto::size_bytes(client_secret_hash) + proto::size_bool(wireguard) +
                  proto::size_string(client_version) + unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void DeviceInfo::write_to(Writer& w) const {
  proto::write_string(w, 1, name);
  proto::write_fixed32(w, 2, virtual_ip);
  proto::write_varint(w, 3, device_status);
  proto::write_bool(w, 4, client_secret);
  proto::write_bytes(w, 5, client_secret_hash);
  proto::write_bool(w, 6, wireguard);
  proto::write_string(w, 7, client_version);
  unknown_fields.write(w);
}

Status DeviceInfo::merge_from(Reader& r, DeviceInfo& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kLen)) {
      WEXO_READ(r.string(), m.name);
    } else if (is(*k, 2, kFixed32)) {
      WEXO_READ(r.fixed32(), m.virtual_ip);
    } else if (is(*k, 3, kVarint)) {
      WEXO_READ(r.uint32(), m.device_status);
    } else if (is(*k, 4, kVarint)) {
      WEXO_READ(r.boolean(), m.client_secret);
    } else if (is(*k, 5, kLen)) {
      WEXO_READ(r.bytes(), m.client_secret_hash);
    } else if (is(*k, 6, kVarint)) {
      WEXO_READ(r.boolean(), m.wireguard);
    } else if (is(*k, 7, kLen)) {
      WEXO_READ(r.string(), m.client_version);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string DeviceInfo::debug() const {
  return Debug("DeviceInfo")
      .str("name", name)
      .num("virtual_ip", virtual_ip)
      .num("device_status", device_status)
      .boolean("client_secret", client_secret)
      .bytes("client_secret_hash", client_secret_hash)
      .boolean("wireguard", wireguard)
      .str("client_version", client_version)
      .done(unknown_fields);
}

std::string DeviceInfo::text() const {
  return Text()
      .str("name", name)
      .num("virtual_ip", virtual_ip)
      .num("device_status", device_status)
      .boolean("client_secret", client_secret)
      .bytes("client_secret_hash", client_secret_hash)
      .boolean("wireguard", wireguard)
      .str("client_version", client_version)
      .done(unknown_fields);
}

// ---- RegistrationResponse ----
WEXO_MESSAGE_GLUE(RegistrationResponse)

std::size_t RegistrationResponse::compute_size() const {
  std::size_t n = proto::size_fixed32(virtual_ip) + proto::size_fixed32(virtual_gateway) +
                  proto::size_fixed32(virtual_netmask) + proto::size_varint(epoch) +
                  size_nested(device_info_list) + proto::size_fixed32(public_ip) +
                  proto::size_varint(public_port) + proto::size_bytes(public_ipv6) +
                  unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void RegistrationResponse::write_to(Writer& w) const {
  proto::write_fixed32(w, 1, virtual_ip);
  proto::write_fixed32(w, 2, virtual_gateway);
  proto::write_fixed32(w, 3, virtual_netmask);
  proto::write_varint(w, 4, epoch);
  write_nested(w, 5, device_info_list);
  proto::write_fixed32(w, 6, public_ip);
  proto::write_varint(w, 7, public_port);
  proto::write_bytes(w, 8, public_ipv6);
  unknown_fields.write(w);
}

Status RegistrationResponse::merge_from(Reader& r, RegistrationResponse& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kFixed32)) {
      WEXO_READ(r.fixed32(), m.virtual_ip);
    } else if (is(*k, 2, kFixed32)) {
      WEXO_READ(r.fixed32(), m.virtual_gateway);
    } else if (is(*k, 3, kFixed32)) {
      WEXO_READ(r.fixed32(), m.virtual_netmask);
    } else if (is(*k, 4, kVarint)) {
      WEXO_READ(r.uint32(), m.epoch);
    } else if (is(*k, 5, kLen)) {
      WEXO_TRY(read_nested(r, m.device_info_list));
    } else if (is(*k, 6, kFixed32)) {
      WEXO_READ(r.fixed32(), m.public_ip);
    } else if (is(*k, 7, kVarint)) {
      WEXO_READ(r.uint32(), m.public_port);
    } else if (is(*k, 8, kLen)) {
      WEXO_READ(r.bytes(), m.public_ipv6);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string RegistrationResponse::debug() const {
  return Debug("RegistrationResponse")
      .num("virtual_ip", virtual_ip)
      .num("virtual_gateway", virtual_gateway)
      .num("virtual_netmask", virtual_netmask)
      .num("epoch", epoch)
      .messages("device_info_list", device_info_list)
      .num("public_ip", public_ip)
      .num("public_port", public_port)
      .bytes("public_ipv6", public_ipv6)
      .done(unknown_fields);
}

std::string RegistrationResponse::text() const {
  return Text()
      .num("virtual_ip", virtual_ip)
      .num("virtual_gateway", virtual_gateway)
      .num("virtual_netmask", virtual_netmask)
      .num("epoch", epoch)
      .messages("device_info_list", device_info_list)
      .num("public_ip", public_ip)
      .num("public_port", public_port)
      .bytes("public_ipv6", public_ipv6)
      .done(unknown_fields);
}

// ---- DeviceList ----
WEXO_MESSAGE_GLUE(DeviceList)

std::size_t DeviceList::compute_size() const {
  std::size_t n =
      proto::size_varint(epoch) + size_nested(device_info_list) + unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void DeviceList::write_to(Writer& w) const {
  proto::write_varint(w, 1, epoch);
  write_nested(w, 2, device_info_list);
  unknown_fields.write(w);
}

Status DeviceList::merge_from(Reader& r, DeviceList& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kVarint)) {
      WEXO_READ(r.uint32(), m.epoch);
    } else if (is(*k, 2, kLen)) {
      WEXO_TRY(read_nested(r, m.device_info_list));
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string DeviceList::debug() const {
  return Debug("DeviceList")
      .num("epoch", epoch)
      .messages("device_info_list", device_info_list)
      .done(unknown_fields);
}

std::string DeviceList::text() const {
  return Text()
      .num("epoch", epoch)
      .messages("device_info_list", device_info_list)
      .done(unknown_fields);
}

// ---- PunchInfo ----
WEXO_MESSAGE_GLUE(PunchInfo)

std::size_t PunchInfo::compute_size() const {
  std::size_t n = size_repeated_fixed32(public_ip_list) + proto::size_varint(public_port) +
                  proto::size_varint(public_port_range) + proto::size_enum(nat_type) +
                  proto::size_bool(reply) + proto::size_fixed32(local_ip) +
                  proto::size_varint(local_port) + proto::size_bytes(ipv6) +
                  proto::size_varint(ipv6_port) + proto::size_varint(tcp_port) +
                  size_repeated_uint32(udp_ports) + size_repeated_uint32(public_ports) +
                  proto::size_varint(public_tcp_port) + proto::size_enum(punch_model) +
                  unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void PunchInfo::write_to(Writer& w) const {
  write_repeated_fixed32(w, 2, public_ip_list);
  proto::write_varint(w, 3, public_port);
  proto::write_varint(w, 4, public_port_range);
  proto::write_enum(w, 5, nat_type);
  proto::write_bool(w, 6, reply);
  proto::write_fixed32(w, 7, local_ip);
  proto::write_varint(w, 8, local_port);
  proto::write_bytes(w, 9, ipv6);
  proto::write_varint(w, 10, ipv6_port);
  proto::write_varint(w, 11, tcp_port);
  write_repeated_uint32(w, 12, udp_ports);
  write_repeated_uint32(w, 13, public_ports);
  proto::write_varint(w, 14, public_tcp_port);
  proto::write_enum(w, 15, punch_model);
  unknown_fields.write(w);
}

Status PunchInfo::merge_from(Reader& r, PunchInfo& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (k->field == 2 && (k->type == kFixed32 || k->type == kLen)) {
      WEXO_TRY(read_repeated_fixed32(r, *k, m.public_ip_list));
    } else if (is(*k, 3, kVarint)) {
      WEXO_READ(r.uint32(), m.public_port);
    } else if (is(*k, 4, kVarint)) {
      WEXO_READ(r.uint32(), m.public_port_range);
    } else if (is(*k, 5, kVarint)) {
      WEXO_READ(r.enum_value(), m.nat_type);
    } else if (is(*k, 6, kVarint)) {
      WEXO_READ(r.boolean(), m.reply);
    } else if (is(*k, 7, kFixed32)) {
      WEXO_READ(r.fixed32(), m.local_ip);
    } else if (is(*k, 8, kVarint)) {
      WEXO_READ(r.uint32(), m.local_port);
    } else if (is(*k, 9, kLen)) {
      WEXO_READ(r.bytes(), m.ipv6);
    } else if (is(*k, 10, kVarint)) {
      WEXO_READ(r.uint32(), m.ipv6_port);
    } else if (is(*k, 11, kVarint)) {
      WEXO_READ(r.uint32(), m.tcp_port);
    } else if (k->field == 12 && (k->type == kVarint || k->type == kLen)) {
      WEXO_TRY(read_repeated_uint32(r, *k, m.udp_ports));
    } else if (k->field == 13 && (k->type == kVarint || k->type == kLen)) {
      WEXO_TRY(read_repeated_uint32(r, *k, m.public_ports));
    } else if (is(*k, 14, kVarint)) {
      WEXO_READ(r.uint32(), m.public_tcp_port);
    } else if (is(*k, 15, kVarint)) {
      WEXO_READ(r.enum_value(), m.punch_model);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string PunchInfo::debug() const {
  return Debug("PunchInfo")
      .nums("public_ip_list", public_ip_list)
      .num("public_port", public_port)
      .num("public_port_range", public_port_range)
      .enumeration("nat_type", nat_type, punch_nat_type_name)
      .boolean("reply", reply)
      .num("local_ip", local_ip)
      .num("local_port", local_port)
      .bytes("ipv6", ipv6)
      .num("ipv6_port", ipv6_port)
      .num("tcp_port", tcp_port)
      .nums("udp_ports", udp_ports)
      .nums("public_ports", public_ports)
      .num("public_tcp_port", public_tcp_port)
      .enumeration("punch_model", punch_model, punch_nat_model_name)
      .done(unknown_fields);
}

std::string PunchInfo::text() const {
  return Text()
      .nums("public_ip_list", public_ip_list)
      .num("public_port", public_port)
      .num("public_port_range", public_port_range)
      .enumeration("nat_type", nat_type, punch_nat_type_name)
      .boolean("reply", reply)
      .num("local_ip", local_ip)
      .num("local_port", local_port)
      .bytes("ipv6", ipv6)
      .num("ipv6_port", ipv6_port)
      .num("tcp_port", tcp_port)
      .nums("udp_ports", udp_ports)
      .nums("public_ports", public_ports)
      .num("public_tcp_port", public_tcp_port)
      .enumeration("punch_model", punch_model, punch_nat_model_name)
      .done(unknown_fields);
}

// ---- RouteItem ----
WEXO_MESSAGE_GLUE(RouteItem)

std::size_t RouteItem::compute_size() const {
  std::size_t n = proto::size_fixed32(next_ip) + unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void RouteItem::write_to(Writer& w) const {
  proto::write_fixed32(w, 1, next_ip);
  unknown_fields.write(w);
}

Status RouteItem::merge_from(Reader& r, RouteItem& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kFixed32)) {
      WEXO_READ(r.fixed32(), m.next_ip);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string RouteItem::debug() const {
  return Debug("RouteItem").num("next_ip", next_ip).done(unknown_fields);
}

std::string RouteItem::text() const {
  return Text().num("next_ip", next_ip).done(unknown_fields);
}

// ---- ClientStatusInfo ----
WEXO_MESSAGE_GLUE(ClientStatusInfo)

std::size_t ClientStatusInfo::compute_size() const {
  std::size_t n = proto::size_fixed32(source) + size_nested(p2p_list) +
                  proto::size_varint(up_stream) + proto::size_varint(down_stream) +
                  proto::size_enum(nat_type) + unknown_fields.compute_size();
  cached_size.value = n;
  return n;
}

void ClientStatusInfo::write_to(Writer& w) const {
  proto::write_fixed32(w, 1, source);
  write_nested(w, 2, p2p_list);
  proto::write_varint(w, 3, up_stream);
  proto::write_varint(w, 4, down_stream);
  proto::write_enum(w, 5, nat_type);
  unknown_fields.write(w);
}

Status ClientStatusInfo::merge_from(Reader& r, ClientStatusInfo& m) {
  while (!r.at_end()) {
    auto k = r.key();
    if (!k) return fail(k.error());
    if (is(*k, 1, kFixed32)) {
      WEXO_READ(r.fixed32(), m.source);
    } else if (is(*k, 2, kLen)) {
      WEXO_TRY(read_nested(r, m.p2p_list));
    } else if (is(*k, 3, kVarint)) {
      WEXO_READ(r.uint64(), m.up_stream);
    } else if (is(*k, 4, kVarint)) {
      WEXO_READ(r.uint64(), m.down_stream);
    } else if (is(*k, 5, kVarint)) {
      WEXO_READ(r.enum_value(), m.nat_type);
    } else {
      WEXO_TRY(r.unknown(*k, m.unknown_fields));
    }
  }
  return {};
}

std::string ClientStatusInfo::debug() const {
  return Debug("ClientStatusInfo")
      .num("source", source)
      .messages("p2p_list", p2p_list)
      .num("up_stream", up_stream)
      .num("down_stream", down_stream)
      .enumeration("nat_type", nat_type, punch_nat_type_name)
      .done(unknown_fields);
}

std::string ClientStatusInfo::text() const {
  return Text()
      .num("source", source)
      .messages("p2p_list", p2p_list)
      .num("up_stream", up_stream)
      .num("down_stream", down_stream)
      .enumeration("nat_type", nat_type, punch_nat_type_name)
      .done(unknown_fields);
}

}  // namespace wexo
