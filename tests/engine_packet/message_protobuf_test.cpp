// The hand-written codec against libprotobuf: both fill the same random values; messages
// without repeated scalars must serialise to the same bytes; every encoding must parse on the
// other side to the same record (libprotobuf writes repeated scalars packed, the codec unpacked).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/proto/message.h"
#include "message.pb.h"

namespace {

// Source of test values with a fixed seed. Each test makes its own, so its values do not depend on
// which tests ran before. Plain modulo is used instead of the standard distributions, whose
// results may differ between standard libraries.
struct Rand {
  std::mt19937_64 rng{42};
  bool coin() { return rng() & 1; }
  // About a quarter of the values are zero, which the encoding leaves out, a quarter are below
  // 200, around the step from one to two varint bytes at 128, and the rest span 32 bits.
  std::uint32_t u32() {
    switch (rng() % 4) {
      case 0:
        return 0;
      case 1:
        return static_cast<std::uint32_t>(rng() % 200);
      default:
        return static_cast<std::uint32_t>(rng());
    }
  }
  // The random shift spreads the values over all magnitudes, so short and long varints both occur.
  std::uint64_t u64() { return coin() ? 0 : rng() >> (rng() % 64); }
  std::int32_t enumeration() {
    switch (rng() % 4) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        // The cast comes before the minus, so the negation is signed and gives 0 to -4. Negative
        // values take the ten-byte varint form.
        return -static_cast<std::int32_t>(rng() % 5);
      default:
        return static_cast<std::int32_t>(rng() % 10);
    }
  }
  std::string text() {
    // Strings must be valid UTF-8, so they come from a fixed pool rather than random bytes. The
    // empty one covers a field that is left out.
    static const char* pool[] = {"", "a", "1.2.16", "设备", "tok\"en\n"};
    return pool[rng() % 5];
  }
  std::vector<std::uint8_t> bytes() {
    // Empty at least a third of the time, otherwise up to 39 bytes of any value.
    std::vector<std::uint8_t> b(rng() % 3 == 0 ? 0 : rng() % 40);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
  }
  std::size_t count() { return rng() % 4; }
};

// The generated setters take bytes fields as std::string. Building from the range keeps zero
// bytes, which a C string would end at.
std::string str(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

template <class Pb>
std::vector<std::uint8_t> pb_bytes(const Pb& m) {
  std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

// Compares one record in both directions: our bytes read by libprotobuf, and its bytes read by our
// decoder. It returns void because the ASSERT macros need that; a failed ASSERT leaves only this
// call, and the caller's loop goes on.
template <class Ours, class Pb>
void check(const Ours& ours, const Pb& pb, bool same_bytes) {
  auto enc = ours.encode();
  ASSERT_TRUE(enc);
  auto theirs = pb_bytes(pb);
  if (same_bytes) {
    EXPECT_EQ(*enc, theirs) << ours.debug();
  }
  Pb parsed;
  ASSERT_TRUE(parsed.ParseFromArray(enc->data(), static_cast<int>(enc->size())));
  // Both sides are serialised by libprotobuf here, so packed and unpacked lists compare equal when
  // their values do.
  EXPECT_EQ(parsed.SerializeAsString(), pb.SerializeAsString()) << ours.debug();
  auto back = Ours::decode(theirs);
  ASSERT_TRUE(back) << back.error().message;
  // Equality also covers unknown fields, so a field our decoder did not recognise would show up
  // here.
  EXPECT_EQ(*back, ours) << ours.debug() << "\n" << back->debug();
}

// Draws each value once into our record and copies it to the other. A second draw would advance
// the generator and make the records differ, and a new field has to be set on both sides.
void fill(Rand& r, wexo::DeviceInfo& o, DeviceInfo& p) {
  o.name = r.text();
  o.virtual_ip = r.u32();
  o.device_status = r.u32();
  o.client_secret = r.coin();
  o.client_secret_hash = r.bytes();
  o.wireguard = r.coin();
  o.client_version = r.text();
  p.set_name(o.name);
  p.set_virtual_ip(o.virtual_ip);
  p.set_device_status(o.device_status);
  p.set_client_secret(o.client_secret);
  p.set_client_secret_hash(str(o.client_secret_hash));
  p.set_wireguard(o.wireguard);
  p.set_client_version(o.client_version);
}

// Names without wexo:: are the generated classes, which live in the global namespace; that is why
// these tests stay outside namespace wexo.
TEST(MessageProtobuf, HandshakeAndRegistration) {
  Rand r;
  for (int i = 0; i < 200; ++i) {
    wexo::HandshakeRequest a;
    HandshakeRequest pa;
    a.version = r.text();
    a.secret = r.coin();
    a.key_finger = r.text();
    pa.set_version(a.version);
    pa.set_secret(a.secret);
    pa.set_key_finger(a.key_finger);
    check(a, pa, true);

    wexo::HandshakeResponse b;
    HandshakeResponse pb;
    b.version = r.text();
    b.secret = r.coin();
    b.public_key = r.bytes();
    b.key_finger = r.text();
    pb.set_version(b.version);
    pb.set_secret(b.secret);
    pb.set_public_key(str(b.public_key));
    pb.set_key_finger(b.key_finger);
    check(b, pb, true);

    wexo::SecretHandshakeRequest c;
    SecretHandshakeRequest pc;
    c.token = r.text();
    c.key = r.bytes();
    pc.set_token(c.token);
    pc.set_key(str(c.key));
    check(c, pc, true);

    wexo::RegistrationRequest d;
    RegistrationRequest pd;
    d.token = r.text();
    d.device_id = r.text();
    d.name = r.text();
    d.is_fast = r.coin();
    d.version = r.text();
    d.virtual_ip = r.u32();
    d.allow_ip_change = r.coin();
    d.client_secret = r.coin();
    d.client_secret_hash = r.bytes();
    d.client_version = r.text();
    pd.set_token(d.token);
    pd.set_device_id(d.device_id);
    pd.set_name(d.name);
    pd.set_is_fast(d.is_fast);
    pd.set_version(d.version);
    pd.set_virtual_ip(d.virtual_ip);
    pd.set_allow_ip_change(d.allow_ip_change);
    pd.set_client_secret(d.client_secret);
    pd.set_client_secret_hash(str(d.client_secret_hash));
    pd.set_client_version(d.client_version);
    check(d, pd, true);
  }
}

TEST(MessageProtobuf, ResponsesAndDeviceLists) {
  Rand r;
  for (int i = 0; i < 200; ++i) {
    wexo::RegistrationResponse a;
    RegistrationResponse pa;
    a.virtual_ip = r.u32();
    a.virtual_gateway = r.u32();
    a.virtual_netmask = r.u32();
    a.epoch = r.u32();
    // The count is drawn once, in the loop's initialiser. Both append calls return the new
    // element, which fill then writes in place, so the two lists keep the same order.
    for (std::size_t k = r.count(); k > 0; --k)
      fill(r, a.device_info_list.emplace_back(), *pa.add_device_info_list());
    a.public_ip = r.u32();
    a.public_port = r.u32();
    a.public_ipv6 = r.bytes();
    pa.set_virtual_ip(a.virtual_ip);
    pa.set_virtual_gateway(a.virtual_gateway);
    pa.set_virtual_netmask(a.virtual_netmask);
    pa.set_epoch(a.epoch);
    pa.set_public_ip(a.public_ip);
    pa.set_public_port(a.public_port);
    pa.set_public_ipv6(str(a.public_ipv6));
    // Byte equality holds despite the list, because repeated messages have no packed form: each
    // element carries its own key and length.
    check(a, pa, true);

    wexo::DeviceList b;
    DeviceList pb;
    b.epoch = r.u32();
    pb.set_epoch(b.epoch);
    for (std::size_t k = r.count(); k > 0; --k)
      fill(r, b.device_info_list.emplace_back(), *pb.add_device_info_list());
    check(b, pb, true);

    wexo::ClientStatusInfo c;
    ClientStatusInfo pc;
    c.source = r.u32();
    for (std::size_t k = r.count(); k > 0; --k) {
      // A next_ip of zero gives an element with no content, which must still count as an entry on
      // both sides.
      c.p2p_list.emplace_back().next_ip = r.u32();
      pc.add_p2p_list()->set_next_ip(c.p2p_list.back().next_ip);
    }
    c.up_stream = r.u64();
    c.down_stream = r.u64();
    c.nat_type = r.enumeration();
    pc.set_source(c.source);
    pc.set_up_stream(c.up_stream);
    pc.set_down_stream(c.down_stream);
    // Our record holds enums as plain integers. The cast hands on numbers that have no enumerator,
    // so these must survive both codecs as well.
    pc.set_nat_type(static_cast<PunchNatType>(c.nat_type));
    check(c, pc, true);
  }
}

// Runs more rounds than the other tests, since this record has three repeated scalar lists, each
// with zero to three entries.
TEST(MessageProtobuf, PunchInfoBothListForms) {
  Rand r;
  for (int i = 0; i < 300; ++i) {
    wexo::PunchInfo o;
    PunchInfo p;
    for (std::size_t k = r.count(); k > 0; --k) {
      o.public_ip_list.push_back(r.u32());
      // Copies the value just stored instead of drawing again.
      p.add_public_ip_list(o.public_ip_list.back());
    }
    o.public_port = r.u32();
    o.public_port_range = r.u32();
    o.nat_type = r.enumeration();
    o.reply = r.coin();
    o.local_ip = r.u32();
    o.local_port = r.u32();
    o.ipv6 = r.bytes();
    o.ipv6_port = r.u32();
    o.tcp_port = r.u32();
    for (std::size_t k = r.count(); k > 0; --k) {
      o.udp_ports.push_back(r.u32());
      p.add_udp_ports(o.udp_ports.back());
    }
    for (std::size_t k = r.count(); k > 0; --k) {
      o.public_ports.push_back(r.u32());
      p.add_public_ports(o.public_ports.back());
    }
    o.public_tcp_port = r.u32();
    o.punch_model = r.enumeration();
    p.set_public_port(o.public_port);
    p.set_public_port_range(o.public_port_range);
    p.set_nat_type(static_cast<PunchNatType>(o.nat_type));
    p.set_reply(o.reply);
    p.set_local_ip(o.local_ip);
    p.set_local_port(o.local_port);
    p.set_ipv6(str(o.ipv6));
    p.set_ipv6_port(o.ipv6_port);
    p.set_tcp_port(o.tcp_port);
    p.set_public_tcp_port(o.public_tcp_port);
    p.set_punch_model(static_cast<PunchNatModel>(o.punch_model));
    // Even a list of one entry differs in bytes: for addresses, packed starts with 12 04 and
    // unpacked with 15. Bytes are therefore compared only if all three lists are empty, about one
    // round in 64; the other rounds compare records.
    bool no_lists = o.public_ip_list.empty() && o.udp_ports.empty() && o.public_ports.empty();
    check(o, p, no_lists);
  }
}

}  // namespace
