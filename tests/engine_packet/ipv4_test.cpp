/*
 * Checks the IPv4 and ICMP views and the Internet checksum on packets built by hand in byte
 * vectors. The views write through to the vector they were parsed from, so a test changes fields
 * through a view and then looks at the raw bytes or sums them again. Checksums are updated after
 * the last field change, because a message with its right checksum in place must sum to 0. TCP
 * validity is tested with one builder for good segments and small mutations of its output.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/packet/checksum.h"
#include "engine/packet/icmp.h"
#include "engine/packet/ipv4.h"
#include "hex.h"

namespace wexo {
namespace {

// The low nibble of the first byte is the header length in 4-byte words: 0x44 means 16 bytes,
// under the minimum of 20, and 0x46 means 24, which fails in a 20-byte buffer but fits in one of
// 24.
TEST(Ipv4View, ParseTable) {
  struct Case {
    std::size_t len;
    std::uint8_t b0;
    const char* error;
  } cases[] = {
      {19, 0x45, "len < 20"},     {20, 0x60, "not ipv4"}, {20, 0x46, "head_len err"},
      {20, 0x44, "head_len err"}, {20, 0x45, nullptr},    {24, 0x46, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(c.len, 0);
    b[0] = c.b0;
    auto v = ipv4_view_parse(b);
    if (c.error) {
      ASSERT_FALSE(v) << c.len << " " << int(c.b0);
      EXPECT_EQ(v.error().message, c.error);
      EXPECT_EQ(v.error().kind, ErrorKind::InvalidData);
    } else {
      ASSERT_TRUE(v);
      // The header fills the whole buffer in both accepted rows, so nothing is left for a payload.
      EXPECT_TRUE(ipv4_payload(*v).empty());
    }
  }
}

TEST(Checksum, Rfc1071Examples) {
  // An odd last byte is padded with zero on the right: 0x0102 + 0x0300 = 0x0402, whose complement
  // is 0xFBFD.
  EXPECT_EQ(internet_checksum(test::hex("01 02 03")), 0xFBFD);
  EXPECT_EQ(internet_checksum({}), 0xFFFF);
  // Folding: 0xFFFF + 0x0001 = 0x10000 -> 0x0001 -> checksum 0xFFFE.
  EXPECT_EQ(internet_checksum(test::hex("FF FF 00 01")), 0xFFFE);
}

// An echo request 203.0.113.2 -> 203.0.113.2 with `data` data bytes.
std::vector<std::uint8_t> echo_request(std::size_t data) {
  // 20 header bytes and 8 ICMP bytes. The two addresses end in 02 and 09, so swapping them changes
  // the packet, and both checksum fields start at zero.
  std::vector<std::uint8_t> b = test::hex(
      "45 00 00 00 12 34 00 00 40 01 00 00 CB 00 71 02 CB 00 71 09 08 00 00 00 AB CD 00 01");
  for (std::size_t i = 0; i < data; ++i) b.push_back(static_cast<std::uint8_t>(0x61 + i));
  // Only the low byte of the total length is written, which holds up to 227 data bytes (28 + 227 =
  // 255).
  b[3] = static_cast<std::uint8_t>(b.size());
  return b;
}

// Turns a request into its reply inside one buffer. The data sizes give ICMP messages of 8, 9 and
// 15 bytes, so the odd-length padding is covered too.
TEST(Ipv4View, EchoReplyInPlaceVerifies) {
  for (std::size_t data : {0u, 1u, 7u}) {
    auto b = echo_request(data);
    auto ip = ipv4_view_parse(b);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ipv4_protocol(*ip), IpProtocol::Icmp);
    auto icmp = icmp_view(ipv4_payload(*ip));
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp_kind(*icmp), IcmpKind::EchoRequest);
    icmp->set_type(0);
    icmp_update_checksum(*icmp);
    // Both addresses are read before either is written; the setters change the packet itself, so a
    // later read would return the new value.
    std::uint32_t src = ip->source(), dst = ipv4_destination(*ip);
    ipv4_set_source(*ip, dst);
    ipv4_set_destination(*ip, src);
    ipv4_update_checksum(*ip);
    // A message with its checksum in place sums to 0 (checksum 0x0000 after complement).
    EXPECT_EQ(internet_checksum(icmp->bytes()), 0) << data;
    EXPECT_EQ(internet_checksum(std::span(b).first(20)), 0);
    EXPECT_EQ(icmp->kind(), IcmpKind::EchoReply);
    EXPECT_EQ(b[24], 0xAB);  // identifier kept
  }
}

// The one's complement sum does not depend on the order of its words, so exchanging source and
// destination must give the same header checksum.
TEST(Ipv4View, ChecksumDoesNotDependOnAddressOrder) {
  auto b = echo_request(0);
  auto ip = *ipv4_view_parse(b);
  ip.update_checksum();
  std::uint16_t before = ip.checksum();
  std::uint32_t s = ip.source();
  ip.set_source(ip.destination());
  ip.set_destination(s);
  ip.update_checksum();
  EXPECT_EQ(ip.checksum(), before);
  EXPECT_EQ(internet_checksum(std::span(b).first(20)), 0);
}

TEST(Ipv4View, IcmpNeedsEightBytes) {
  std::vector<std::uint8_t> seven(7), eight(8);
  auto r = icmp_view(seven);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(icmp_view(eight));
}

// Goes through all 256 byte values. Protocols 143 to 252 and 255 have no name, yet the conversion
// must keep their number.
TEST(Ipv4View, ProtocolAndIcmpTables) {
  for (int v = 0; v < 256; ++v) {
    bool known = v <= 142 || v == 253 || v == 254;
    EXPECT_EQ(ip_protocol_is_known(ip_protocol_from_u8(static_cast<std::uint8_t>(v))), known) << v;
    EXPECT_EQ(static_cast<int>(ip_protocol_from_u8(static_cast<std::uint8_t>(v))), v);
  }
  const int known_icmp[] = {0, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 30};
  for (int t = 0; t < 256; ++t) {
    bool known = std::find(std::begin(known_icmp), std::end(known_icmp), t) != std::end(known_icmp);
    EXPECT_EQ(icmp_kind_is_known(static_cast<IcmpKind>(t)), known) << t;
  }
}

// A segment the receive side may hand on as checked must be whole, unfragmented IPv4 TCP with a
// right checksum; the reference is the plain RFC 1071 sum over pseudo-header and segment.
TEST(Checksum, TcpSegmentValidity) {
  // Builds a valid packet; ihl is the IP header length in bytes, so 24 gives a first byte of 0x46.
  // The IP header checksum stays zero, and the rows built this way are still expected to be valid.
  auto segment = [](std::size_t options, std::size_t payload, std::size_t ihl) {
    std::vector<std::uint8_t> p(ihl + 20 + options + payload, 0);
    const std::size_t total = p.size();
    p[0] = 0x40 | std::uint8_t(ihl / 4);
    p[2] = std::uint8_t(total >> 8), p[3] = std::uint8_t(total);
    p[8] = 64, p[9] = 6;
    const std::uint8_t addrs[] = {198, 51, 100, 5, 198, 51, 100, 2};
    std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
    // The data offset counts 4-byte words in the high nibble: 12 option bytes give 32 / 4 = 8,
    // stored as 0x80.
    p[ihl + 12] = std::uint8_t((20 + options) / 4 << 4), p[ihl + 13] = 0x10;
    for (std::size_t i = ihl + 20; i < p.size(); ++i) p[i] = std::uint8_t(i * 131 + 7);
    const std::size_t len = p.size() - ihl;
    // Pseudo-header: both addresses, a zero, protocol 6 and the TCP length. The sum is taken while
    // the checksum field is still zero and stored afterwards.
    std::vector<std::uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, std::uint8_t(len >> 8), std::uint8_t(len)});
    pseudo.insert(pseudo.end(), p.begin() + ihl, p.end());
    const std::uint16_t sum = internet_checksum(pseudo);
    p[ihl + 16] = std::uint8_t(sum >> 8), p[ihl + 17] = std::uint8_t(sum);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  // Takes the packet by value, so each row flips bits in its own copy and plain stays intact.
  auto with = [](std::vector<std::uint8_t> p, std::size_t at, std::uint8_t x) {
    p[at] ^= x;
    return p;
  };
  const auto plain = segment(0, 1380, 20);
  // The extra zero adds nothing to the sum of the segment's words, but the header still says 1420
  // bytes while the buffer has 1421.
  auto longer = plain;
  longer.push_back(0);
  // Offsets count from the IP header: 6 and 7 hold the fragment flags and offset, 15 is the last
  // source address byte, and 20 + 17 is the low checksum byte. 6 ^ 17 turns the protocol into 17,
  // and 0x45 ^ 0x20 = 0x65 makes the version 6.
  const Case cases[] = {
      {"full segment", plain, true},
      {"odd length", segment(0, 1001, 20), true},
      {"options and IP options", segment(12, 333, 24), true},
      {"no payload", segment(0, 0, 20), true},
      {"payload byte flipped", with(plain, 700, 0x01), false},
      {"checksum byte flipped", with(plain, 20 + 17, 0x80), false},
      {"source address changed", with(plain, 15, 0x01), false},
      {"more fragments", with(plain, 6, 0x20), false},
      {"fragment offset", with(plain, 7, 0x01), false},
      {"not TCP", with(plain, 9, 6 ^ 17), false},
      {"not IPv4", with(plain, 0, 0x20), false},
      {"bytes past the total length", longer, false},
      {"shorter than its headers", std::vector<std::uint8_t>(plain.begin(), plain.begin() + 30),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4_tcp_checksum_valid(c.bytes), c.valid) << c.what;
}

}  // namespace
}  // namespace wexo
