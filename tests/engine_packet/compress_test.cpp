/*
 * Tests LZ4 compression of data packets and the per-flow memory that stops trying flows which do
 * not shrink. Packets are built in plain vectors, sent through compress_data_packet into a
 * separate work buffer, and expanded again with decode_extension into a second one, so a test can
 * compare the result with the packet it began from. A compressed packet has a flag set in its
 * first byte and four trailing bytes that name the algorithm. The CompressFlows tests either call
 * decide and record directly with a chosen outcome, or run real compression; in both cases the
 * result depends on the packets the same flows object saw before.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/protocol/compress.h"
#include "hex.h"

namespace wexo {
namespace {

// A data packet (header 02 04 04 66) whose body is `random_prefix` random bytes then zeros.
std::vector<std::uint8_t> data_packet(std::size_t data_len, std::size_t random_prefix,
                                      unsigned seed = 1) {
  // data_len counts the 12 header bytes, so data_packet(128, 0) has a 116-byte body. The extra
  // kSendRoom bytes lie behind the packet, and packet_new_encrypt leaves them out of its length.
  std::vector<std::uint8_t> buf(data_len + kSendRoom, 0);
  auto p = *packet_new_encrypt(buf);
  p.write_header(header_start::kIpv4Data, ipv4(203, 0, 113, 2), ipv4(203, 0, 113, 3));
  std::mt19937 rng(seed);
  // The second condition keeps the random bytes inside the packet: with data_len 12 nothing is
  // written, and a prefix longer than the body is cut off at its end.
  for (std::size_t i = 0; i < random_prefix && kHeaderLen + i < data_len; ++i) {
    buf[kHeaderLen + i] = static_cast<std::uint8_t>(rng());
  }
  return buf;
}

// Gives the size of the LZ4 block alone, without header or trailer, so a caller can work out the
// final length before asking compress_data_packet for its verdict. It runs on a copy because the
// packet view needs writable bytes, and trims the length since packet_new takes in the send room
// too.
std::size_t compressed_size(const std::vector<std::uint8_t>& buf, std::size_t data_len) {
  std::vector<std::uint8_t> work(kPacketBufLen);
  std::vector<std::uint8_t> copy(buf);
  auto p = *packet_new(copy);
  (void)p.set_data_len(data_len);
  return compress_packet(p, work)->data_len() - kHeaderLen;
}

// The bodies are all zeros and would shrink well, so a refusal here comes from the size floor and
// not from poor compression. 127 bytes in total stay plain and 128 are compressed.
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
  // 0x02 with the 0x20 flag added tells the receiver that a trailer has to be decoded.
  EXPECT_EQ((*r)->raw()[0], 0x22);
  auto none = compress_data_packet(Compressor::None, p, work);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Pins the strict comparison in the saving rule. For a 200-byte packet, a compressed total of 184
// saves exactly 16 and is refused, while 183 saves 17 and is kept.
TEST(Compress, KeepsOnlyWhenItSavesMoreThanSixteenBytes) {
  // Search bodies whose compressed total lands exactly on the threshold and one byte under it.
  bool found_equal = false, found_below = false;
  std::vector<std::uint8_t> work(kPacketBufLen);
  for (std::size_t len = 200; len < 260 && !(found_equal && found_below); ++len) {
    // A longer random prefix makes the LZ4 block larger, so sweeping k moves the total through the
    // threshold. No fixed body is assumed to land on it, as block sizes depend on the LZ4 encoder.
    for (std::size_t k = 0; k < len; ++k) {
      auto buf = data_packet(len, k);
      // The trailer counts against the saving, so it must be part of the total. The check of
      // data_len below confirms that the kept packet has this very length.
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
  // Without these two checks the test would pass even if the search never reached one of the two
  // lengths.
  EXPECT_TRUE(found_equal);
  EXPECT_TRUE(found_below);
}

TEST(Compress, RoundTripClearsTheFlags) {
  std::vector<std::uint8_t> work(kPacketBufLen), second(kPacketBufLen);
  auto buf = data_packet(1400, 300);
  auto original = *packet_new_encrypt(buf);
  auto r = compress_data_packet(Compressor::Lz4, original, work);
  ASSERT_TRUE(r && r->has_value());
  // EnginePacket is a view, so decoding can point c at another buffer while original still refers
  // to buf for the comparison.
  EnginePacket c = **r;
  auto b = c.buffer();
  EXPECT_EQ(test::to_hex(b.first(4)), "22 04 04 66");
  EXPECT_EQ(test::to_hex(b.last(4)), "01 00 00 00");
  ASSERT_TRUE(decode_extension(c, second));
  // After decoding, c views second and no longer work, so second must outlive any use of c.
  EXPECT_EQ(c.raw().data(), second.data());
  EXPECT_EQ(c.data_len(), original.data_len());
  // Decoding has to remove the 0x20 flag, or the plain packet would be taken for a compressed one
  // further on.
  EXPECT_EQ(second[0], 0x02);
  EXPECT_TRUE(std::equal(c.payload().begin(), c.payload().end(), original.payload().begin()));
}

// Without the flag the last body bytes are ordinary data and must not be read as a trailer.
// Decoding succeeds, and the packet still points at its own buffer.
TEST(Compress, FlagClearIsLeftAlone) {
  std::vector<std::uint8_t> second(kPacketBufLen);
  auto buf = data_packet(40, 40);
  auto p = *packet_new_encrypt(buf);
  ASSERT_TRUE(decode_extension(p, second));
  EXPECT_EQ(p.raw().data(), buf.data());
}

// Malformed trailers, read from the end of the body. The last byte picks the extension, where 7 is
// unknown and 0 means compression; the first of the four trailer bytes picks the algorithm, where
// 2 is unknown. Three bytes are too short for a trailer, and a lone valid trailer leaves an empty
// LZ4 block.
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

// The limit applies to the expanded body: 65524 bytes plus the 12-byte header make 65536. One byte
// more must give an error and not a truncated packet.
TEST(Compress, DecompressionBoundIs65524Bytes) {
  std::vector<std::uint8_t> second(kPacketBufLen);
  for (std::size_t plain : {65524u, 65525u}) {
    std::vector<char> zeros(plain, 0);
    std::vector<std::uint8_t> buf(kHeaderLen + LZ4_compressBound(static_cast<int>(plain)) + 4);
    // The capacity passed is buf.size() minus 16, the 12 header and 4 trailer bytes, which leaves
    // exactly LZ4_compressBound. With that much room LZ4 cannot fail for lack of space.
    int n = LZ4_compress_default(zeros.data(), reinterpret_cast<char*>(buf.data() + kHeaderLen),
                                 static_cast<int>(plain), static_cast<int>(buf.size() - 16));
    ASSERT_GT(n, 0);
    // Cuts the buffer right behind the trailer, because packet_new takes the whole buffer as the
    // packet and the decoder looks for the trailer at its end.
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
      // Checks just the start of the message, so the detail after it may vary.
      EXPECT_EQ(st.error().message.rfind("Lz4 decompress ", 0), 0u);
    }
  }
}

// Flow memory: a data packet carrying an IPv4 packet of `ip_len` bytes to `dst` with the given
// protocol and ports, its body random (incompressible) or text (compressible).
struct FlowPacket {
  std::uint32_t dst = 0xCB007103;  // 203.0.113.3
  std::uint8_t protocol = 6;
  std::uint16_t sport = 40000, dport = 5201;
  bool compressible = false;
  std::uint16_t fragment = 0;  // flags and offset field
};

// Equal arguments give identical bytes, while another seed changes the random body or shifts the
// text. ip_len must be at least 24, so that the IPv4 header and the ports fit inside the packet.
std::vector<std::uint8_t> flow_packet(const FlowPacket& f, unsigned seed,
                                      std::size_t ip_len = 1400) {
  std::vector<std::uint8_t> buf(kHeaderLen + ip_len + kSendRoom, 0);
  auto p = *packet_new_encrypt(buf);
  (void)p.set_data_len(kHeaderLen + ip_len);
  p.write_header(header_start::kIpv4Data, ipv4(203, 0, 113, 2), ipv4(203, 0, 113, 3));
  std::uint8_t* ip = buf.data() + kHeaderLen;
  std::mt19937 rng(seed);
  static const char kText[] =
      "The quick brown fox jumps over the lazy dog while the tunnel carries plain text. ";
  for (std::size_t i = 0; i < ip_len; ++i) {
    // The minus one leaves out the string's terminating zero, so the text repeats without a gap.
    ip[i] = f.compressible ? static_cast<std::uint8_t>(kText[(i + seed) % (sizeof kText - 1)])
                           : static_cast<std::uint8_t>(rng());
  }
  // A 20-byte IPv4 header without options, followed by the two ports in network order. The default
  // length 1400 is 0x0578 and is stored as 05 78. The checksum stays zero.
  const std::uint8_t head[24] = {0x45,
                                 0,
                                 static_cast<std::uint8_t>(ip_len >> 8),
                                 static_cast<std::uint8_t>(ip_len),
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(f.fragment >> 8),
                                 static_cast<std::uint8_t>(f.fragment),
                                 64,
                                 f.protocol,
                                 0,
                                 0,
                                 203,
                                 0,
                                 113,
                                 2,
                                 static_cast<std::uint8_t>(f.dst >> 24),
                                 static_cast<std::uint8_t>(f.dst >> 16),
                                 static_cast<std::uint8_t>(f.dst >> 8),
                                 static_cast<std::uint8_t>(f.dst),
                                 static_cast<std::uint8_t>(f.sport >> 8),
                                 static_cast<std::uint8_t>(f.sport),
                                 static_cast<std::uint8_t>(f.dport >> 8),
                                 static_cast<std::uint8_t>(f.dport)};
  // Must follow the fill loop, which writes over the whole IP packet, headers included.
  std::memcpy(ip, head, sizeof head);
  return buf;
}

// Sends `count` packets of flow `f` through the memory; returns how many went out compressed,
// checking that each compressed one decodes back to the packet it was made from.
int send_flow(CompressFlows& flows, const FlowPacket& f, int count, unsigned seed = 1) {
  std::vector<std::uint8_t> work(kPacketBufLen), second(kPacketBufLen);
  int compressed = 0;
  for (int i = 0; i < count; ++i) {
    // Every packet gets its own seed, so the bodies differ while the addresses, protocol and ports
    // that identify the flow stay the same.
    auto buf = flow_packet(f, seed + static_cast<unsigned>(i));
    auto p = *packet_new(std::span(buf).first(kHeaderLen + 1400));
    auto r = compress_data_packet(Compressor::Lz4, p, work, flows);
    EXPECT_TRUE(r);
    if (!r || !r->has_value()) continue;
    ++compressed;
    EnginePacket c = **r;
    EXPECT_TRUE(decode_extension(c, second));
    // The four-iterator form of std::equal compares lengths too, so a decoded packet that is too
    // short or too long fails.
    EXPECT_TRUE(
        std::equal(c.payload().begin(), c.payload().end(), p.payload().begin(), p.payload().end()));
  }
  return compressed;
}

// How many of the next `count` packets of flow `f` the memory would try.
int tries(CompressFlows& flows, const FlowPacket& f, int count, bool outcome) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    auto buf = flow_packet(f, 1);
    auto d = flows.decide(std::span(buf).subspan(kHeaderLen, 1400));
    if (!d.try_compress) continue;
    ++n;
    flows.record(d.slot, outcome);
  }
  return n;
}

// The steps share one flows object and depend on their order. Each retry that misses starts a new
// period, so ten periods hold ten tries and the following kEvery - 1 packets are skipped again.
TEST(CompressFlows, IncompressibleFlowIsSkippedAndRetriedNowAndThen) {
  CompressFlows flows;
  constexpr int kMisses = CompressFlows::kMissesToSkip;
  constexpr int kEvery = CompressFlows::kRetryEvery;
  FlowPacket f;
  // The first misses are all tried; then one packet in kRetryEvery.
  EXPECT_EQ(tries(flows, f, kMisses, false), kMisses);
  EXPECT_EQ(tries(flows, f, kEvery - 1, false), 0);
  EXPECT_EQ(tries(flows, f, 1, false), 1);
  EXPECT_EQ(tries(flows, f, 10 * kEvery, false), 10);
  // A retry that compresses makes every packet of the flow tried again.
  EXPECT_EQ(tries(flows, f, kEvery - 1, true), 0);
  EXPECT_EQ(tries(flows, f, 1, true), 1);
  EXPECT_EQ(tries(flows, f, 3 * kEvery, true), 3 * kEvery);
  // Misses short of the threshold, broken by a success, never stop the tries.
  for (int round = 0; round < 20; ++round) {
    // Over 20 rounds the misses add up to far more than one round's, yet no try is skipped: a
    // success must reset the count, not merely lower it.
    EXPECT_EQ(tries(flows, f, kMisses - 1, false), kMisses - 1);
    EXPECT_EQ(tries(flows, f, 1, true), 1);
  }
}

TEST(CompressFlows, FlowsAreToldApart) {
  // An incompressible flow being skipped leaves other flows (other destination, protocol or
  // port, later fragments without ports) tried on every packet.
  const FlowPacket skipped;
  struct Case {
    const char* name;
    FlowPacket other;
  } cases[] = {
      {"destination", {.dst = 0xCB007104}},     {"protocol", {.protocol = 17}},
      {"source port", {.sport = 40001}},        {"destination port", {.dport = 5202}},
      {"later fragment", {.fragment = 0x00B9}},
  };
  for (const auto& c : cases) {
    // A fresh memory for each case keeps the successes of one case from affecting the next.
    CompressFlows flows;
    tries(flows, skipped, CompressFlows::kMissesToSkip, false);
    // Proves that the first flow really is being skipped; otherwise the check below would show
    // nothing about keeping flows apart.
    ASSERT_EQ(tries(flows, skipped, 1, false), 0) << c.name;
    EXPECT_EQ(tries(flows, c.other, 3 * CompressFlows::kMissesToSkip, true),
              3 * CompressFlows::kMissesToSkip)
        << c.name;
  }
}

TEST(CompressFlows, FlowThatTurnsCompressibleIsCompressedAgain) {
  CompressFlows flows;
  FlowPacket f;
  EXPECT_EQ(send_flow(flows, f, 200), 0);
  // The same flow now carries text: within one retry period it goes out compressed, and from
  // then on every packet does.
  f.compressible = true;
  const int n = CompressFlows::kRetryEvery + 100;
  const int compressed = send_flow(flows, f, n);
  // How far into a retry period the 200 random packets end is left open, so this is a lower bound:
  // up to kRetryEvery packets may go out plain, and at least 100 must be compressed.
  EXPECT_GE(compressed, n - CompressFlows::kRetryEvery);
  EXPECT_EQ(send_flow(flows, f, 50), 50);
}

TEST(CompressFlows, CompressibleFlowIsCompressedEveryPacket) {
  CompressFlows flows;
  FlowPacket f{.compressible = true};
  EXPECT_EQ(send_flow(flows, f, 300), 300);
  // Small packets and the None compressor are untouched by the memory.
  std::vector<std::uint8_t> work(kPacketBufLen);
  // 112 bytes with the header, which is below the 128-byte floor, so even repeating text stays
  // plain.
  auto small = flow_packet(f, 1, 100);
  auto p = *packet_new(std::span(small).first(kHeaderLen + 100));
  auto r = compress_data_packet(Compressor::Lz4, p, work, flows);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto big = flow_packet(f, 1);
  auto q = *packet_new(std::span(big).first(kHeaderLen + 1400));
  r = compress_data_packet(Compressor::None, q, work, flows);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(CompressFlows, ShortOrOddIpPacketsAreTried) {
  // Whatever the packet holds, the memory reads only within it and never stops a try of a
  // packet it cannot key.
  CompressFlows flows;
  // One byte short of the smallest IPv4 header. Such a packet gets the slot number kSlots, one
  // past the last valid index, and record must accept it without making later packets skipped.
  std::vector<std::uint8_t> bytes(19, 0x45);
  for (int i = 0; i < 10; ++i) {
    auto d = flows.decide(bytes);
    EXPECT_TRUE(d.try_compress);
    EXPECT_EQ(d.slot, CompressFlows::kSlots);
    flows.record(d.slot, false);
  }
  std::vector<std::uint8_t> long_ihl(22, 0);
  // The low four bits count 32-bit words, so 15 gives 60 bytes while just 22 exist. Protocol 6
  // would have its ports at offset 60, outside the packet, yet the packet still gets a real slot.
  long_ihl[0] = 0x4F;  // header claims 60 bytes
  long_ihl[9] = 6;
  auto d = flows.decide(long_ihl);
  EXPECT_LT(d.slot, CompressFlows::kSlots);
}

TEST(Compress, KindDebugForms) {
  EXPECT_EQ(CompressKind{1}.debug(), "Lz4");
  // An unknown number stays visible in the text, which is how it reaches the "Unknown decompress
  // Unknown(2)" error.
  EXPECT_EQ(CompressKind{2}.debug(), "Unknown(2)");
  EXPECT_STREQ(compressor_debug(Compressor::Lz4), "Lz4");
  EXPECT_STREQ(compressor_debug(Compressor::None), "None");
}

}  // namespace
}  // namespace wexo
