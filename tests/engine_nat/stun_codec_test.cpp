// The STUN bytes the engine writes and the answers it reads, down to every truncation.
#include "engine/nat/stun_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace wexo::stun {
namespace {

// Checks the codec from both sides: requests and ids are compared with fixed values, while
// decode_message is fed messages either written by hand or built by encode_answer through the
// answer helper. The hand-written ones matter because a round trip cannot show a mistake that
// encoder and decoder share. The last two tests damage a well-formed message by cutting it or by
// changing its lengths.
TEST(StunCodec, ChangeRequestBytes) {
  struct Case {
    bool ip, port;
    std::uint8_t last;
  };
  for (const auto& c : std::vector<Case>{
           {true, true, 0x60}, {false, false, 0x00}, {true, false, 0x40}, {false, true, 0x20}}) {
    const auto id = make_transaction_id(0x01020304, 0x05060708090A0B0CULL);
    const auto r = encode_binding_request(id, c.ip, c.port);
    // The header's length field counts only the 8 bytes after its own 20. The last byte adds 0x40
    // for the address and 0x20 for the port, so both give 0x60; with neither, the attribute is
    // still written with value 0.
    const std::vector<std::uint8_t> want = {
        0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, c.last};
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), want) << int(c.last);
  }
}

// The id counts as one 96-bit number: a full tail carries into the head, so (0, all ones) becomes
// (1, 0), and the highest id wraps to zero.
TEST(StunCodec, TransactionIdCarry) {
  struct Case {
    std::uint32_t head;
    std::uint64_t tail;
    std::uint32_t want_head;
    std::uint64_t want_tail;
  };
  for (const auto& c : std::vector<Case>{
           {0, 0, 0, 1},
           {0, 0x00000000FFFFFFFFULL, 0, 0x0000000100000000ULL},
           {0, ~0ULL, 1, 0},
           {0xFFFFFFFF, ~0ULL, 0, 0},
       }) {
    const auto next = next_transaction_id(make_transaction_id(c.head, c.tail));
    EXPECT_EQ(next, make_transaction_id(c.want_head, c.want_tail)) << c.tail;
  }
  EXPECT_EQ(transaction_head(make_transaction_id(0xA1B2C3D4, 7)), 0xA1B2C3D4u);
}

std::vector<std::uint8_t> answer(const AnswerSpec& answer_spec) {
  std::vector<std::uint8_t> out(512);
  out.resize(encode_answer(answer_spec, out));
  return out;
}

TEST(StunCodec, DecodesMappedAndChangedInEitherForm) {
  const auto id = make_transaction_id(0, 42);
  const auto mapped = ipv4_address(0x3D780507, 40001);  // 61.120.5.7
  const auto changed = ipv4_address(0x7F000001, 3479);
  for (bool xored : {false, true}) {
    auto bytes = answer({kBindingSuccess, id, mapped, xored, changed});
    auto m = decode_message(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kBindingSuccess);
    EXPECT_EQ(m->id, id);
    ASSERT_TRUE(m->mapped);
    EXPECT_EQ(*m->mapped, mapped) << xored;
    ASSERT_TRUE(m->changed);
    EXPECT_EQ(*m->changed, changed);
  }
  // XOR-MAPPED-ADDRESS bytes as a server writes them: port ^ 0x2112, address ^ the cookie.
  const std::vector<std::uint8_t> wire = {
      0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 0,    0,    0,    0,    0,    0,    0,   0, 0,
      0,    0,    1,    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xBD, 0x53, 0x1C, 0x6A, 0xA1, 0x45};
  auto m = decode_message(wire);
  ASSERT_TRUE(m && m->mapped);
  // 0x1C6AA145 ^ 0x2112A442 = 0x3D780507, and for the port 0xBD53 ^ 0x2112 = 0x9C41, which is
  // 40001.
  EXPECT_EQ(m->mapped->v4(), 0x3D780507u);
  EXPECT_EQ(m->mapped->port, 40001);
}

TEST(StunCodec, FirstAddressAttributeWins) {
  const auto id = make_transaction_id(0, 1);
  std::vector<std::uint8_t> bytes = answer({kBindingSuccess, id, ipv4_address(0x01010101, 1)});
  auto second = answer({kBindingSuccess, id, ipv4_address(0x02020202, 2), true});
  bytes.insert(bytes.end(), second.begin() + kHeaderSize, second.end());
  // The declared length must grow to cover the spliced attributes. Setting the low byte is enough
  // while the total stays below 256; two IPv4 addresses of 12 bytes each make 24.
  bytes[3] = static_cast<std::uint8_t>(bytes.size() - kHeaderSize);
  auto m = decode_message(bytes);
  ASSERT_TRUE(m && m->mapped);
  EXPECT_EQ(m->mapped->v4(), 0x01010101u);
  EXPECT_FALSE(m->changed);
}

TEST(StunCodec, SkipsUnknownFamiliesAndShortValues) {
  // An attribute of family 7 and a MAPPED-ADDRESS of 6 bytes are skipped; the next one counts.
  const std::vector<std::uint8_t> bytes = {
      0x01, 0x01, 0x00, 0x20, 0x21, 0x12, 0xA4, 0x42, 0,    0,    0,    0,    0, 0, 0, 0,
      0,    0,    0,    9,    0x00, 0x01, 0x00, 0x08, 0x00, 0x07, 0x00, 0x50, 1, 2, 3, 4,  //
      0x80, 0x22, 0x00, 0x02, 0x41, 0x42, 0x00, 0x00,                                      //
      0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x51, 8,    8,    4,    4};
  // Attribute 0x8022 has a 2-byte value but takes 4 with its padding, so the walk must round up to
  // find the next header. Port 0x51 rather than 0x50 shows that the last attribute supplied the
  // address.
  auto m = decode_message(bytes);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->mapped);
  EXPECT_EQ(m->mapped->port, 0x51);
  EXPECT_EQ(m->mapped->v4(), 0x08080404u);
}

TEST(StunCodec, IPv6MappedAddress) {
  Address v6;
  v6.is_v6 = true;
  for (int i = 0; i < 16; ++i) v6.ip[i] = static_cast<std::uint8_t>(0x20 + i);
  v6.port = 5555;
  for (bool xored : {false, true}) {
    // STUN masks an IPv6 address with the cookie followed by the transaction id, so a non-zero id
    // makes the second part of the mask count too.
    auto m = decode_message(answer({kBindingSuccess, make_transaction_id(3, 4), v6, xored}));
    ASSERT_TRUE(m && m->mapped);
    EXPECT_EQ(*m->mapped, v6);
  }
}

TEST(StunCodec, EveryTruncationIsRejectedOrShorter) {
  const auto id = make_transaction_id(0, 77);
  const auto full = answer(
      {kBindingSuccess, id, ipv4_address(0x3D780507, 40001), true, ipv4_address(0x7F000001, 3479)});
  ASSERT_TRUE(decode_message(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + n);
    // The declared length runs past every cut: no message.
    EXPECT_FALSE(decode_message(cut)) << n;
    // With the length fixed to what is left (a multiple of 4), no read goes past the cut.
    if (n >= kHeaderSize) {
      // Rounding down keeps the multiple-of-4 rule from rejecting the cut before its attributes
      // are read: n = 27 leaves 7 bytes, trimmed to 4, which is an attribute header without its
      // value.
      const std::size_t left = (n - kHeaderSize) & ~std::size_t{3};
      cut.resize(kHeaderSize + left);
      cut[2] = 0;
      cut[3] = static_cast<std::uint8_t>(left);
      auto m = decode_message(cut);
      if (m && m->mapped) EXPECT_EQ(m->mapped->v4(), 0x3D780507u) << n;
    }
  }
}

TEST(StunCodec, MalformedHeaders) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Bytes 4 to 7 stay zero, so these messages carry no magic cookie; the header-only check at the
  // end shows that decoding does not require one.
  std::vector<std::uint8_t> base(kHeaderSize, 0);
  base[0] = 0x01;
  base[1] = 0x01;
  // The header declares len while extra bytes really follow, so a row can break one rule at a
  // time: 6 declared with 8 present is only misaligned, 8 declared with 4 present only overruns.
  auto with_len = [&](std::uint8_t len, std::size_t extra) {
    auto b = base;
    b[3] = len;
    b.resize(b.size() + extra, 0);
    return b;
  };
  for (const auto& c : std::vector<Case>{
           {"length not a multiple of 4", with_len(6, 8)},
           {"length past the end", with_len(8, 4)},
           {"attribute past the length",
            [&] {
              auto b = with_len(4, 4);
              b[22] = 0;
              b[23] = 8;
              return b;
            }()},
       }) {
    EXPECT_FALSE(decode_message(c.bytes)) << c.what;
  }
  auto empty = decode_message(base);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->mapped);
}

}  // namespace
}  // namespace wexo::stun
