/*
 * Pins the wire format of the message codec with byte strings worked out by hand, and checks its
 * decoding rules and its two text forms. Most tests go through encoded and decoded, which turn
 * records into hex and back and report a failure themselves. In the hex strings a key is the field
 * number times 8 plus the wire type, so 0x15 is field 2 as fixed32. Fields are expected in
 * ascending number, with defaults left out and unknown fields last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/proto/message.h"
#include "engine/protocol/packet.h"
#include "engine/util/version.h"
#include "hex.h"

namespace wexo {
namespace {

// Failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value.
// The empty string returned then equals the encoding of a default record, so the recorded failure
// is what tells them apart.
template <class M>
std::string encoded(const M& m) {
  auto r = m.encode();
  EXPECT_TRUE(r);
  return r ? test::to_hex(*r) : "";
}

template <class M>
M decoded(const std::string& hex) {
  auto r = M::decode(test::hex(hex));
  EXPECT_TRUE(r) << hex << ": " << (r ? "" : r.error().message);
  return r ? *r : M{};
}

TEST(Message, DefaultsEncodeToNothing) {
  EXPECT_EQ(encoded(HandshakeRequest{}), "");
  EXPECT_EQ(encoded(RegistrationRequest{}), "");
  EXPECT_EQ(encoded(PunchInfo{}), "");
  EXPECT_EQ(encoded(ClientStatusInfo{}), "");
  // Empty input is a valid message with every field at its default.
  EXPECT_EQ(decoded<DeviceList>(""), DeviceList{});
  EXPECT_EQ(decoded<PunchInfo>(""), PunchInfo{});
}

TEST(Message, HandshakeRequestGolden) {
  HandshakeRequest m;
  m.version = kEngineProtocolVersion;
  m.secret = true;
  // 06 is the length of "1.2.16" and 10 01 is field 2 set to true. A change of
  // kEngineProtocolVersion changes these bytes.
  EXPECT_EQ(encoded(m), "0A 06 31 2E 32 2E 31 36 10 01");
}

// The encoder writes one key per address (15), while the decoder also takes the packed form (12
// and a byte length). ipv4(10, 0, 0, 1) is 0x0A000001, and fixed32 is little-endian, hence 01 00
// 00 0A.
TEST(Message, PunchInfoAddressListUnpackedAndPacked) {
  PunchInfo m;
  m.public_ip_list = {ipv4(10, 0, 0, 1), ipv4(10, 0, 0, 2)};
  EXPECT_EQ(encoded(m), "15 01 00 00 0A 15 02 00 00 0A");
  EXPECT_EQ(decoded<PunchInfo>("12 08 01 00 00 0A 02 00 00 0A"), m);
  EXPECT_EQ(decoded<PunchInfo>("15 01 00 00 0A 15 02 00 00 0A"), m);
}

TEST(Message, PunchInfoPortsUnpackedAndMixed) {
  PunchInfo m;
  m.udp_ports = {1000, 2000};
  // 1000 is 7 * 128 + 104: the low seven bits with the continuation bit give E8, then 07.
  EXPECT_EQ(encoded(m), "60 E8 07 60 D0 0F");
  // A packed run of 1000 and 5 followed by a single 2000: both forms append to the same list in
  // input order.
  EXPECT_EQ(decoded<PunchInfo>("62 03 E8 07 05 60 D0 0F").udp_ports,
            (std::vector<std::uint32_t>{1000, 5, 2000}));
  PunchInfo pub;
  pub.public_ports = {1};
  EXPECT_EQ(encoded(pub), "68 01");
}

// A field at its default is not written, so setting it to zero or false encodes to nothing. -1 is
// sign-extended to 64 bits and takes ten varint bytes.
TEST(Message, ImplicitPresenceTable) {
  struct Case {
    PunchInfo m;
    const char* hex;
  };
  auto with = [](auto set) {
    PunchInfo m;
    set(m);
    return m;
  };
  Case cases[] = {
      {with([](PunchInfo& m) { m.reply = true; }), "30 01"},
      {with([](PunchInfo& m) { m.nat_type = 1; }), "28 01"},
      {with([](PunchInfo& m) { m.nat_type = 0; }), ""},
      {with([](PunchInfo& m) { m.punch_model = 0; }), ""},
      {with([](PunchInfo& m) { m.reply = false; }), ""},
      {with([](PunchInfo& m) { m.public_port = 0; }), ""},
      {with([](PunchInfo& m) { m.nat_type = -1; }), "28 FF FF FF FF FF FF FF FF FF 01"},
      {with([](PunchInfo& m) { m.local_ip = ipv4(10, 0, 0, 2); }), "3D 02 00 00 0A"},
      {with([](PunchInfo& m) { m.ipv6 = {0xAB}; }), "4A 01 AB"},
      {with([](PunchInfo& m) {
         // Assigned in reverse, yet field 14 (70) is written before field 15 (78): output follows
         // field numbers.
         m.punch_model = 15;
         m.public_tcp_port = 1;
       }),
       "70 01 78 0F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.m), c.hex);
    EXPECT_EQ(decoded<PunchInfo>(c.hex), c.m) << c.hex;
  }
}

TEST(Message, DeviceListKeepsAnAllDefaultMember) {
  DeviceList m;
  m.epoch = 3;
  DeviceInfo a;
  a.name = "a";
  a.virtual_ip = ipv4(10, 0, 0, 2);
  // The second element has no content but is written as 12 00; without it the list would come back
  // one entry short.
  m.device_info_list = {a, DeviceInfo{}};
  EXPECT_EQ(encoded(m), "08 03 12 08 0A 01 61 15 02 00 00 0A 12 00");
  auto back = decoded<DeviceList>("08 03 12 08 0A 01 61 15 02 00 00 0A 12 00");
  ASSERT_EQ(back.device_info_list.size(), 2u);
  EXPECT_EQ(back, m);
}

TEST(Message, ClientStatusInfoRouteItem) {
  ClientStatusInfo m;
  RouteItem item;
  item.next_ip = ipv4(10, 0, 0, 3);
  m.p2p_list.push_back(item);
  EXPECT_EQ(encoded(m), "12 05 0D 03 00 00 0A");
  // 300 is 2 * 128 + 44, so AC 02. The unset down_stream leaves no bytes between the two fields.
  m.up_stream = 300;
  m.nat_type = 1;
  EXPECT_EQ(encoded(m), "12 05 0D 03 00 00 0A 18 AC 02 28 01");
}

// Fields 4 and 7 are at their defaults here and absent, so the keys go from 1A to 2A and from 35
// to 40.
TEST(Message, RegistrationRequestFieldOrder) {
  RegistrationRequest m;
  m.token = "t";
  m.device_id = "d";
  m.name = "n";
  m.version = "1.2.16";
  m.virtual_ip = ipv4(10, 26, 0, 2);
  m.client_secret = true;
  m.client_secret_hash = {0xAA, 0xBB};
  m.client_version = "v";
  EXPECT_EQ(encoded(m),
            "0A 01 74 12 01 64 1A 01 6E 2A 06 31 2E 32 2E 31 36 35 02 00 1A 0A 40 01 4A 02 AA BB "
            "52 01 76");
}

// Both values share the marker QX7, so one search covers both. Finding the name shows the texts
// are not simply empty, and the round trip shows that only the texts hide the values.
TEST(Message, RegistrationRequestTextsHideTokenAndMachineCode) {
  RegistrationRequest m;
  m.token = "tok-QX7";
  m.device_id = "code-QX7";
  m.name = "laptop";
  for (const auto& text : {m.debug(), m.text()}) {
    EXPECT_EQ(text.find("QX7"), std::string::npos) << text;
    EXPECT_NE(text.find("laptop"), std::string::npos) << text;
  }
  auto bytes = m.encode();
  ASSERT_TRUE(bytes);
  auto back = RegistrationRequest::decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_id, "code-QX7");
}

TEST(Message, UnknownFieldsAreKeptAndWrittenLast) {
  // 1D is field 3 as fixed32, but public_port is field 3 as a varint (18). The mismatch is treated
  // as an unknown field, not an error, and moves behind the known ones when written.
  auto m = decoded<PunchInfo>("1D 01 00 00 00 30 01");
  EXPECT_EQ(m.public_port, 0u);
  EXPECT_TRUE(m.reply);
  ASSERT_EQ(m.unknown_fields.fields().count(3), 1u);
  EXPECT_EQ(m.unknown_fields.fields().at(3).fixed32, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(encoded(m), "30 01 1D 01 00 00 00");
  // Unknown numbers of every wire kind, a skipped group, and equality that sees them.
  auto u = decoded<HandshakeRequest>(
      "A0 01 05 A9 01 01 02 03 04 05 06 07 08 AA 01 01 7A AB 01 08 01 AC 01");
  // Fields 20 and 21 remain. The group (AB 01 to AC 01) is read past and dropped, so it is missing
  // from the output too.
  EXPECT_EQ(u.unknown_fields.fields().size(), 2u);
  EXPECT_NE(u, HandshakeRequest{});
  EXPECT_EQ(encoded(u), "A0 01 05 A9 01 01 02 03 04 05 06 07 08 AA 01 01 7A");
}

// A repeated singular field replaces the earlier value; the strings are not joined.
TEST(Message, LaterSingularValueWins) {
  EXPECT_EQ(decoded<PunchInfo>("18 01 18 02").public_port, 2u);
  EXPECT_EQ(decoded<HandshakeResponse>("0A 01 61 0A 02 62 63").version, "bc");
}

TEST(Message, EnumValuesWithoutEnumerator) {
  auto m = decoded<PunchInfo>("78 07");
  EXPECT_EQ(m.punch_model, 7);
  EXPECT_NE(m.debug().find("punch_model: 7"), std::string::npos) << m.debug();
  PunchInfo named;
  named.punch_model = static_cast<std::int32_t>(PunchNatModel::IPv4Udp);
  EXPECT_NE(named.debug().find("punch_model: IPv4Udp"), std::string::npos);
  // nat_type was never set, so the debug form prints defaults as well, unlike text().
  EXPECT_NE(named.debug().find("nat_type: Symmetric"), std::string::npos);
}

TEST(Message, StrictDecodeFailures) {
  // Read as PunchInfo, where 18 is a uint32 and 28 an enum. 80 80 80 80 10 is 2^32, one above the
  // uint32 maximum. The ten-byte form of -1 is refused for the uint32 but valid for an enum.
  const char* bad[] = {
      "02 00",                             // field number 0
      "18 FF FF FF FF FF FF FF FF FF 01",  // uint32 as a ten-byte varint
      "18 80 80 80 80 10",                 // uint32 beyond 32 bits
      "4A 05 01 02",                       // length past the end
      "7C",                                // end group without start
      "7B 08 01",                          // group without its end
      "18",                                // input ends inside a value
      "98",                                // input ends inside a key
      "28 80 80 80 80 80 80 80 80 80 02",  // varint with a tenth byte above 1
      "28 80 80 80 80 10",                 // enum beyond the signed 32-bit range
      "16 00",                             // wire type 6
      "12 03 01 00 00",                    // packed fixed32 of 3 bytes
  };
  for (const char* hex : bad) {
    auto r = PunchInfo::decode(test::hex(hex));
    EXPECT_FALSE(r) << hex;
  }
  // The element has 2 bytes, but the string inside it claims 5; a nested length must be checked
  // against its element, not the whole input.
  EXPECT_FALSE(DeviceList::decode(test::hex("12 02 0A 05")));  // nested length past its element
  EXPECT_FALSE(HandshakeRequest::decode(test::hex("0A 02 C3 28")));  // string not UTF-8
  EXPECT_FALSE(DeviceList::decode(test::hex("12 03 3A 01 FF")));     // nested string not UTF-8
}

// Ten varint bytes carry 9 * 7 + 1 = 64 bits, so a last byte of 01 is the largest allowed.
TEST(Message, NegativeEnumSurvivesRoundTrip) {
  auto m = decoded<ClientStatusInfo>("28 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(m.nat_type, -1);
}

TEST(Message, SplitPassesWriteExactlyTheSize) {
  PunchInfo m;
  m.public_ip_list = {ipv4(198, 51, 100, 7)};
  m.udp_ports = {40000, 40001};
  m.reply = true;
  std::size_t n = punch_info_compute_size(m);
  // One guard byte after the computed size shows an overrun. Here n is 15: 5 for the address, 2
  // for reply and 4 for each port, whose varints take three bytes.
  std::vector<std::uint8_t> out(n + 1, 0xEE);
  EXPECT_EQ(punch_info_write_fields(m, out.data()), out.data() + n);
  EXPECT_EQ(out[n], 0xEE);
  EXPECT_EQ(test::to_hex(std::span(out).first(n)), encoded(m));
}

TEST(Message, TextFormLeavesDefaultsOut) {
  HandshakeResponse m;
  m.version = "1.2.16";
  m.secret = true;
  m.key_finger = "abc=";
  EXPECT_EQ(m.text(), "version: \"1.2.16\" secret: true key_finger: \"abc=\"");
  EXPECT_EQ(HandshakeResponse{}.text(), "");
  RegistrationResponse r;
  r.epoch = 2;
  r.device_info_list = {DeviceInfo{}};
  // A list entry is printed even when it has nothing to show, as an empty pair of braces.
  EXPECT_EQ(r.text(), "epoch: 2 device_info_list {}");
}

TEST(Message, SecretsStayOutOfTheDebugForm) {
  SecretHandshakeRequest s;
  s.token = "network-token";
  s.key = {1, 2, 3};
  EXPECT_EQ(s.debug().find("network-token"), std::string::npos);
  RegistrationRequest r;
  r.token = "network-token";
  EXPECT_EQ(r.debug().find("network-token"), std::string::npos);
}

}  // namespace
}  // namespace wexo
