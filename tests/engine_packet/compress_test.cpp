#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <vector>

#include "engine/protocol/compress.h"
#include "hex.h"

namespace wexo {
namespace {

// A data packet (header 02 04 04 66) whose body is `random_prefix` random bytes then zeros.
std::vector<std::uint8_t> data_packet(std::size_t data_len, std::size_t random_prefix,
                                      unsigned seed = 1) {
  std::vector<std::uint8_t> buf(data_len + kSendRoom, 0);
  auto p = *packet_new_encrypt(buf);
  p.write_header(header_start::kIpv4Data, ipv4(203, 0, 113, 2), ipv4(203, 0, 113, 3));
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < random_prefix && kHeaderLen + i < data_len; ++i) {
    buf[kHeaderLen + i] = static_cast<std::uint8_t>(rng());
  }
  return buf;
}

std::size_t compressed_size(const std::vector<std::uint8_t>& buf, std::size_t data_len) {
  std::vector<std::uint8_t> work(kPacketBufLen);
  std::vector<std::uint8_t> copy(buf);
  auto p = *packet_new(copy);
  (void)p.set_data_len(data_len);
  return compress_packet(p, work)->data_len() - kHeaderLen;
}

TEST(Compress, SmallPacketsStayUncompressed) {
  std::vector<std::uint8_t> work(kPacketBufLen);
  for (std::size_t len : {12u, 100u, 127u}) {
    auto buf = data_packet(len, 0);
    auto p = *packet_new_encrypt(buf);
    auto r = compress_data_packet(Compressor::Lz4, p, work);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value()) << len;
  }
  auto buf = data_packet(128, 0);
  auto p = *packet_new_encrypt(buf);
  auto r = compress_data_packet(Compressor::Lz4, p, work);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->raw()[0], 0x22);
  auto none = compress_data_packet(Compressor::None, p, work);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Compress, KeepsOnlyWhenItSavesMoreThanSixteenBytes) {
  // Search bodies whose compressed total lands exactly on the threshold and one byte under it.
  bool found_equal = false, found_below = false;
  std::vector<std::uint8_t> work(kPacketBufLen);
  for (std::size_t len = 200; len < 260 && !(found_equal && found_below); ++len) {
    for (std::size_t k = 0; k < len; ++k) {
      auto buf = data_packet(len, k);
      std::size_t total = kHeaderLen + compressed_size(buf, len) + kTrailerLen;
      if (total != len - 16 && total != len - 17) continue;
      auto p = *packet_new_encrypt(buf);
      auto r = compress_data_packet(Compressor::Lz4, p, work);
      ASSERT_TRUE(r);
      if (total == len - 16) {
        EXPECT_FALSE(r->has_value());
        found_equal = true;
      } else {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->data_len(), total);
        found_below = true;
      }
    }
  }
  EXPECT_TRUE(found_equal);
  EXPECT_TRUE(found_below);
}

TEST(Compress, RoundTripClearsTheFlags) {
  std::vector<std::uint8_t> work(kPacketBufLen), second(kPacketBufLen);
  auto buf = data_packet(1400, 300);
  auto original = *packet_new_encrypt(buf);
  auto r = compress_data_packet(Compressor::Lz4, original, work);
  ASSERT_TRUE(r && r->has_value());
  EnginePacket c = **r;
  auto b = c.buffer();
  EXPECT_EQ(test::to_hex(b.first(4)), "22 04 04 66");
  EXPECT_EQ(test::to_hex(b.last(4)), "01 00 00 00");
  ASSERT_TRUE(decode_extension(c, second));
  EXPECT_EQ(c.raw().data(), second.data());
  EXPECT_EQ(c.data_len(), original.data_len());
  EXPECT_EQ(second[0], 0x02);
  EXPECT_TRUE(std::equal(c.payload().begin(), c.payload().end(), original.payload().begin()));
}

TEST(Compress, FlagClearIsLeftAlone) {
  std::vector<std::uint8_t> second(kPacketBufLen);
  auto buf = data_packet(40, 40);
  auto p = *packet_new_encrypt(buf);
  ASSERT_TRUE(decode_extension(p, second));
  EXPECT_EQ(p.raw().data(), buf.data());
}

TEST(Compress, ExtensionErrors) {
  struct Case {
    std::vector<std::uint8_t> body;
    const char* error;
  } cases[] = {
      {{}, "not extension"},
      {test::hex("00 00 01 00 00 07"), "unknown extension 7"},
      {test::hex("00 00 02 00 00 00"), "Unknown decompress Unknown(2)"},
      {test::hex("00 00 00"), "data_len invalid"},
      {test::hex("01 00 00 00"), "Lz4 decompress empty block"},
  };
  std::vector<std::uint8_t> second(kPacketBufLen);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf(kHeaderLen, 0);
    buf[0] = 0x22;
    buf.insert(buf.end(), c.body.begin(), c.body.end());
    auto p = *packet_new(buf);
    auto st = decode_extension(p, second);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message, c.error);
  }
}

TEST(Compress, DecompressionBoundIs65524Bytes) {
  std::vector<std::uint8_t> second(kPacketBufLen);
  for (std::size_t plain : {65524u, 65525u}) {
    std::vector<char> zeros(plain, 0);
    std::vector<std::uint8_t> buf(kHeaderLen + LZ4_compressBound(static_cast<int>(plain)) + 4);
    int n = LZ4_compress_default(zeros.data(), reinterpret_cast<char*>(buf.data() + kHeaderLen),
                                 static_cast<int>(plain), static_cast<int>(buf.size() - 16));
    ASSERT_GT(n, 0);
    buf.resize(kHeaderLen + n + 4);
    buf[0] = 0x22;
    buf[kHeaderLen + n] = 1;
    auto p = *packet_new(buf);
    auto st = decode_extension(p, second);
    if (plain == 65524) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(p.data_len(), kHeaderLen + plain);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message.rfind("Lz4 decompress ", 0), 0u);
    }
  }
}

TEST(Compress, KindDebugForms) {
  EXPECT_EQ(CompressKind{1}.debug(), "Lz4");
  EXPECT_EQ(CompressKind{2}.debug(), "Unknown(2)");
  EXPECT_STREQ(compressor_debug(Compressor::Lz4), "Lz4");
  EXPECT_STREQ(compressor_debug(Compressor::None), "None");
}

}  // namespace
}  // namespace wexo
