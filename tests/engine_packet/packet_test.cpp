/*
 * Checks the engine packet view: its 12-byte header, its length rules and its TTL nibbles. A view
 * works directly on the caller's buffer, so tests write a byte in the buffer and read it through
 * the view, or the reverse. The view also keeps a data length, which can be shorter than the
 * buffer and leaves the rest as room.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/protocol/packet.h"
#include "hex.h"

namespace wexo {
namespace {

TEST(EnginePacket, NewNeedsAHeader) {
  std::vector<std::uint8_t> b11(11), b12(12);
  auto short_view = packet_new(b11);
  ASSERT_FALSE(short_view);
  EXPECT_EQ(short_view.error().message, "data_len too short");
  EXPECT_EQ(short_view.error().kind, ErrorKind::InvalidData);
  auto p = packet_new(b12);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data_len(), 12u);
  EXPECT_TRUE(p->payload().empty());
}

// Unlike packet_new, whose data length is the whole buffer, this starts with the header alone and
// keeps the rest as room: 72 - 12 = 60.
TEST(EnginePacket, NewEncryptKeepsSixtyBytesOfRoom) {
  std::vector<std::uint8_t> b71(71), b72(72);
  auto bad = packet_new_encrypt(b71);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "length overflow");
  auto p = packet_new_encrypt(b72);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data_len(), 12u);
  EXPECT_EQ(p->room(), 60u);
}

// The payload must fill the data length exactly, here 18 - 12 = 6 bytes. The length is checked
// before anything is written, so a refused call leaves the buffer as it was.
TEST(EnginePacket, SetPayloadRefusesAWrongLengthAndLeavesTheBuffer) {
  std::vector<std::uint8_t> buf(18, 0xEE);
  auto p = packet_new(buf);
  ASSERT_TRUE(p);
  std::vector<std::uint8_t> five(5, 1);
  auto st = packet_set_payload(*p, five);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "data_len - 12 != payload.len");
  EXPECT_EQ(buf, std::vector<std::uint8_t>(18, 0xEE));
  std::vector<std::uint8_t> six(6, 1);
  EXPECT_TRUE(packet_set_payload(*p, six));
  EXPECT_EQ(buf[12], 1);
}

TEST(EnginePacket, SetDataLenBounds) {
  std::array<std::uint8_t, 20> buf{};
  auto p = packet_new(buf);
  ASSERT_TRUE(p);
  // Valid lengths run from the header size, 12, to the buffer size, 20, both included.
  for (std::size_t bad : {0u, 11u, 21u}) {
    auto st = p->set_data_len(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, "data_len invalid");
  }
  EXPECT_TRUE(p->set_data_len(12));
  EXPECT_TRUE(p->set_data_len(20));
}

TEST(EnginePacket, HeaderFieldsAndFlags) {
  std::array<std::uint8_t, 72> buf{};
  buf[0] = 0xA0;
  auto p = packet_new_encrypt(buf);
  ASSERT_TRUE(p);
  p->set_version(2);
  // Version is the low nibble of byte 0. The flags sit above it: 0x80 encrypted, 0x40 server, 0x20
  // extension.
  EXPECT_EQ(buf[0], 0xA2);  // the flags stay
  EXPECT_TRUE(p->is_encrypted());
  EXPECT_TRUE(p->is_extension());
  EXPECT_FALSE(p->is_server());
  p->set_encrypted(false);
  p->set_server(true);
  EXPECT_EQ(buf[0], 0x62);

  p->write_header(header_start::kHandshakeRequest, kPlaceholderClient, kPlaceholderServer);
  // Byte 0 goes from 0x62 to 0x42, so writing the header also clears the extension flag. Source
  // comes before destination, both big-endian.
  EXPECT_EQ(test::to_hex(p->head()), "42 01 05 FF 00 00 00 02 00 00 00 01");
  p->set_source(ipv4(10, 26, 0, 2));
  p->set_destination(ipv4(10, 26, 0, 1));
  EXPECT_EQ(test::to_hex(p->head()), "42 01 05 FF 0A 1A 00 02 0A 1A 00 01");
  EXPECT_EQ(p->source(), ipv4(10, 26, 0, 2));
  EXPECT_EQ(p->protocol(), Protocol::Service);
  EXPECT_EQ(p->sub_type(), 5);
}

// Only 1 to 5 are known protocols; any other byte must still be readable as its number.
TEST(EnginePacket, UnknownProtocolKeepsItsByte) {
  std::array<std::uint8_t, 12> buf{};
  auto p = packet_new(buf);
  for (int v : {0, 6, 255}) {
    buf[1] = static_cast<std::uint8_t>(v);
    EXPECT_FALSE(protocol_is_known(p->protocol()));
    EXPECT_EQ(static_cast<int>(packet_protocol(*p)), v);
  }
  for (int v = 1; v <= 5; ++v) {
    buf[1] = static_cast<std::uint8_t>(v);
    EXPECT_TRUE(protocol_is_known(p->protocol()));
  }
}

// The high nibble is the initial TTL and the low one what remains. A packet is accepted if the
// remainder is neither zero nor above the initial value. The hop count is initial - remaining + 1,
// so 0x61 gives 6.
TEST(EnginePacket, TtlRule) {
  struct Case {
    std::uint8_t ttl;
    bool accepted;
    int hops;
  } cases[] = {
      {0x11, true, 1},  {0x10, false, 0}, {0x12, false, 0}, {0x5A, false, 0},
      {0x50, false, 0}, {0x66, true, 1},  {0x61, true, 6},  {0xFF, true, 1},
  };
  std::array<std::uint8_t, 12> buf{};
  auto p = packet_new(buf);
  for (const auto& c : cases) {
    buf[3] = c.ttl;
    EXPECT_EQ(p->ttl_acceptable(), c.accepted) << std::hex << int(c.ttl);
    if (c.accepted) {
      EXPECT_EQ(p->hop_count(), c.hops) << std::hex << int(c.ttl);
    }
  }
  // set_ttl writes both nibbles, the other two setters one each. They do not apply the rule above:
  // 0x15 has more remaining than it started with.
  p->set_ttl(6);
  EXPECT_EQ(buf[3], 0x66);
  p->set_remaining_ttl(5);
  EXPECT_EQ(buf[3], 0x65);
  p->set_initial_ttl(1);
  EXPECT_EQ(buf[3], 0x15);
}

}  // namespace
}  // namespace wexo
