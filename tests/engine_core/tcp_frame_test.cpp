/*
 * Tests the framing of packets on a TCP stream: a marker byte, a 24-bit big-endian length and then
 * the payload. frame() builds the input by hand, so the reader is not tested against the project's
 * own writer. The reader is fed whole, bad and split frames, and the writer's header is checked at
 * its largest length and one above.
 */
#include "engine/channel/tcp_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace wexo {
namespace {

// Length 65537 becomes the bytes 1, 0, 1 after the marker. The payload steps by 7 modulo 256, so
// neighbouring bytes differ and a shifted or lost byte shows up in the comparison.
std::vector<std::uint8_t> frame(std::size_t len, std::uint8_t marker = 0) {
  std::vector<std::uint8_t> f{marker, static_cast<std::uint8_t>(len >> 16),
                              static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  for (std::size_t i = 0; i < len; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
  return f;
}

TEST(TcpFrameReader, LengthAndMarkerLimits) {
  struct Case {
    std::size_t len;
    std::uint8_t marker;
    std::optional<FrameError> error;
  };
  // Lengths from 12 to 65536 pass, and the cases sit on both sides of each bound. The marker must
  // be 0.
  const Case cases[] = {
      {11, 0, FrameError::BadLength}, {12, 0, std::nullopt},
      {65536, 0, std::nullopt},       {65537, 0, FrameError::BadLength},
      {0, 0, FrameError::BadLength},  {12, 1, FrameError::BadMarker},
  };
  for (const auto& c : cases) {
    TcpFrameReader r;
    auto f = frame(c.len, c.marker);
    auto res = r.put(f);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<FrameError>(res)) << c.len;
      EXPECT_EQ(std::get<FrameError>(res), *c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<TcpFrameReader::Consumed>(res)) << c.len;
      // The count includes the 4 header bytes, 16 for a payload of 12, while packet() holds the
      // payload alone.
      EXPECT_EQ(std::get<TcpFrameReader::Consumed>(res).bytes, f.size());
      EXPECT_TRUE(std::equal(r.packet().begin(), r.packet().end(), f.begin() + 4));
    }
  }
}

// Cut a stream of two frames at every byte: the reader must deliver both intact.
TEST(TcpFrameReader, ShortReadAtEveryByte) {
  auto a = frame(12);
  auto b = frame(40);
  std::vector<std::uint8_t> stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  // The frames take 16 and 44 bytes, so the cut runs from 0 to 60. At both ends one of the two
  // pieces is empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    TcpFrameReader r;
    std::vector<std::vector<std::uint8_t>> got;
    // Each put yields at most one packet, so the loop goes on with the rest of the piece.
    auto feed = [&](std::span<const std::uint8_t> in) {
      while (!in.empty()) {
        auto res = r.put(in);
        ASSERT_FALSE(std::holds_alternative<FrameError>(res));
        // NeedMore means that the reader has kept the whole piece, so nothing is fed again.
        if (std::holds_alternative<TcpFrameReader::NeedMore>(res)) return;
        // Counts the bytes taken from this piece, not the whole frame: after a cut inside a frame
        // it covers just the remainder.
        auto n = std::get<TcpFrameReader::Consumed>(res).bytes;
        got.emplace_back(r.packet().begin(), r.packet().end());
        in = in.subspan(n);
      }
    };
    feed(std::span(stream).first(cut));
    feed(std::span(stream).subspan(cut));
    ASSERT_EQ(got.size(), 2u) << "cut " << cut;
    EXPECT_EQ(got[0], std::vector<std::uint8_t>(a.begin() + 4, a.end()));
    EXPECT_EQ(got[1], std::vector<std::uint8_t>(b.begin() + 4, b.end()));
  }
}

// 0xFFFFFF is the largest value that fits the three length bytes, and one more must be refused
// rather than wrap to 0.
TEST(TcpFrameWriter, HeaderLimits) {
  auto ok = tcp_frame_header(0xFFFFFF);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::array<std::uint8_t, 4>{0, 0xFF, 0xFF, 0xFF}));
  auto bad = tcp_frame_header(0x1000000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "超过了tcp的最大长度传输");
}

}  // namespace
}  // namespace wexo
