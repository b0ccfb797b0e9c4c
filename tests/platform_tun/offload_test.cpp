// The TUN offload layer's packet work as pure functions: super-packets cut into segments, and
// segments coalesced into super-packets. Checksums are checked with this file's own RFC 1071
// sum, not the layer's.
#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace zul::platform::offload {
namespace {

// --- the test's own packet arithmetic --------------------------------------------------------

std::uint16_t ref_checksum(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to,
                           std::uint64_t seed = 0) {
  // The 64-bit accumulator takes the sum of a whole packet without overflow, so carries are folded
  // back only once at the end. A seed lets the pseudo-header, which is not in the packet's
  // transport part, join the sum.
  std::uint64_t s = seed;
  for (std::size_t i = from; i < to; i += 2) {
    std::uint32_t w = std::uint32_t(b[i]) << 8;
    // An odd last byte counts as the high half of a word whose low half is zero, as if the data
    // were padded.
    if (i + 1 < to) w |= b[i + 1];
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  // Over data that already holds its correct checksum the folded sum is 0xFFFF, so this returns 0;
  // checksums_ok relies on that.
  return static_cast<std::uint16_t>(~s);
}

// The source and destination addresses lie side by side in both families, bytes 12 to 19 in IPv4
// and 8 to 39 in IPv6, so one loop covers both. The result is neither folded nor complemented: it
// is meant as a seed for ref_checksum.
std::uint64_t ref_pseudo(const std::vector<std::uint8_t>& p, bool v6, std::uint8_t proto,
                         std::size_t len) {
  std::uint64_t s = 0;
  const std::size_t from = v6 ? 8 : 12, to = v6 ? 40 : 20;
  for (std::size_t i = from; i < to; i += 2) s += (std::uint32_t(p[i]) << 8) | p[i + 1];
  return s + proto + len;
}

// IPv4 gives its header length in 32-bit words, so a first byte of 0x45 means 5 * 4 = 20. The IPv6
// length is fixed at 40, which holds only for packets without extension headers.
std::size_t ip_len(const std::vector<std::uint8_t>& p) {
  return (p[0] >> 4) == 6 ? 40 : std::size_t(p[0] & 15) * 4;
}

// True when the IPv4 header checksum (if any) and the transport checksum both hold.
bool checksums_ok(const std::vector<std::uint8_t>& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t l4 = ip_len(p);
  if (!v6 && ref_checksum(p, 0, l4) != 0) return false;
  const std::uint8_t proto = v6 ? p[6] : p[9];
  // The checksum field is part of the summed range, so no field has to be cut out first. Any error
  // in the addresses, the protocol, the length or the payload makes the result differ from 0,
  // apart from changes that cancel out in the sum.
  return ref_checksum(p, l4, p.size(), ref_pseudo(p, v6, proto, p.size() - l4)) == 0;
}

// Header values from which make builds one packet. Tests copy a Flow and change single fields, so
// two packets differ only where the test means them to. The defaults give IPv4 TCP with just ACK
// set.
struct Flow {
  bool v6 = false;
  std::uint8_t proto = 6;
  std::uint16_t sport = 40000, dport = 5201;
  std::uint32_t seq = 1000, ack = 77;
  std::uint8_t flags = 0x10;
  std::uint16_t window = 512;
  std::uint16_t id = 100;
  std::size_t options = 0;  // bytes of TCP options (timestamps style), a multiple of 4
  std::uint8_t src_last = 2;
};

// Builds a complete packet with valid checksums. The headers must be final before the sums are
// taken at the end, as both lengths, the ports and the payload go into them.
std::vector<std::uint8_t> make(const Flow& s, std::size_t payload, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> p;
  const std::size_t l4hl = s.proto == 6 ? 20 + s.options : 8;
  if (s.v6) {
    p.assign(40, 0);
    p[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header, while the IPv4 total length below
    // includes its own 20 bytes. The same TCP payload of 1000 gives 1020 here and 1040 there.
    const std::size_t pl = l4hl + payload;
    p[4] = std::uint8_t(pl >> 8), p[5] = std::uint8_t(pl);
    p[6] = s.proto;
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[23] = s.src_last;  // 2001::src_last
    p[24] = 0x20, p[25] = 0x01, p[39] = 9;         // 2001::9
  } else {
    p.assign(20, 0);
    p[0] = 0x45;
    const std::size_t tl = 20 + l4hl + payload;
    p[2] = std::uint8_t(tl >> 8), p[3] = std::uint8_t(tl);
    p[4] = std::uint8_t(s.id >> 8), p[5] = std::uint8_t(s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.proto;
    p[12] = 198, p[13] = 51, p[14] = 100, p[15] = s.src_last;
    p[16] = 198, p[17] = 51, p[18] = 100, p[19] = 9;
  }
  const std::size_t l4 = p.size();
  p.resize(l4 + l4hl, 0);
  p[l4] = std::uint8_t(s.sport >> 8), p[l4 + 1] = std::uint8_t(s.sport);
  p[l4 + 2] = std::uint8_t(s.dport >> 8), p[l4 + 3] = std::uint8_t(s.dport);
  if (s.proto == 6) {
    for (int i = 0; i < 4; ++i) p[l4 + 4 + i] = std::uint8_t(s.seq >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[l4 + 8 + i] = std::uint8_t(s.ack >> (24 - 8 * i));
    // The data offset is in 32-bit words in the upper four bits: 12 bytes of options make a
    // 32-byte header, 8 words, and the byte 0x80. This is why options must be a multiple of 4.
    p[l4 + 12] = std::uint8_t((l4hl / 4) << 4);
    p[l4 + 13] = s.flags;
    p[l4 + 14] = std::uint8_t(s.window >> 8), p[l4 + 15] = std::uint8_t(s.window);
    for (std::size_t i = 0; i < s.options; ++i) p[l4 + 20 + i] = std::uint8_t(i == 0 ? 1 : 8 + i);
  } else {
    p[l4 + 4] = std::uint8_t((8 + payload) >> 8), p[l4 + 5] = std::uint8_t(8 + payload);
  }
  // The step of 13 repeats only after 256 bytes, so payload that is shifted by a few bytes no
  // longer compares equal. Different fill values tell the segments of one flow apart.
  for (std::size_t i = 0; i < payload; ++i) p.push_back(std::uint8_t(fill + i * 13));
  // Checksums.
  if (!s.v6) {
    p[10] = p[11] = 0;
    auto c = ref_checksum(p, 0, 20);
    p[10] = std::uint8_t(c >> 8), p[11] = std::uint8_t(c);
  }
  // The field is at byte 16 of a TCP header and byte 6 of a UDP header. It is still zero from the
  // resize above, as it must be while the sum is taken.
  const std::size_t at = l4 + (s.proto == 6 ? 16 : 6);
  auto c = ref_checksum(p, l4, p.size(), ref_pseudo(p, s.v6, s.proto, p.size() - l4));
  // In UDP a checksum field of 0 means that none was computed, so a computed 0 is sent as 0xFFFF,
  // which has the same value in ones' complement.
  if (s.proto == 17 && c == 0) c = 0xFFFF;
  p[at] = std::uint8_t(c >> 8), p[at + 1] = std::uint8_t(c);
  return p;
}

// Segments keeps its packets back to back in one byte array with a separate list of lengths, so
// each packet starts where the lengths before it add up to.
std::vector<std::vector<std::uint8_t>> split(const Segments& s) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  for (auto len : s.lengths) {
    out.emplace_back(s.bytes.begin() + at, s.bytes.begin() + at + len);
    at += len;
  }
  return out;
}

// Valid for TCP packets only; in a UDP packet these bytes are the length and the checksum.
std::uint32_t seq_of(const std::vector<std::uint8_t>& p) {
  const std::size_t l4 = ip_len(p);
  return (std::uint32_t(p[l4 + 4]) << 24) | (p[l4 + 5] << 16) | (p[l4 + 6] << 8) | p[l4 + 7];
}

// --- segmentation ---------------------------------------------------------------------------

TEST(TunChecksum, SumMatchesTheByteWiseSum) {
  // The layer's word-wise sum against the plain RFC 1071 loop: every length up to a few
  // hundred bytes, every alignment of the start, any starting sum, and the bytes that make the
  // most carries (all 0xFF) or none (all zero).
  std::mt19937 rng(11);
  // The generator has a fixed seed, so a failing combination comes up again on the next run.
  std::vector<std::uint8_t> random(600), ones(600, 0xFF), zeros(600, 0);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  for (const auto* bytes : {&random, &ones, &zeros}) {
    for (std::size_t from = 0; from < 8; ++from) {
      // Lengths go up one by one to 80, then in steps of 37 (117, 154 and so on) while they fit,
      // which keeps the number of combinations down.
      for (std::size_t len = 0; from + len <= bytes->size(); len += (len < 80 ? 1 : 37)) {
        // 0x1FFFE does not fit in 16 bits: its carry has to be added back, 0xFFFE + 1 = 0xFFFF,
        // before the sum is complemented.
        for (std::uint32_t initial :
             {0u, 1u, 0xFFFFu, 0x1FFFEu, static_cast<std::uint32_t>(rng())}) {
          const auto span = std::span(*bytes).subspan(from, len);
          // The comparison is exact, so folded sums of 0 and 0xFFFF, equal in ones' complement,
          // must not be exchanged. Zero bytes with a start of 0 give 0xFFFF after the complement,
          // and with a start of 0xFFFF they give 0.
          const auto ours = static_cast<std::uint16_t>(~fold(sum16(span, initial)));
          ASSERT_EQ(ours, ref_checksum(*bytes, from, from + len, initial))
              << "from " << from << " len " << len << " initial " << initial;
        }
      }
    }
  }
}

TEST(TunSegment, SuperPacketsBecomeCheckedSegments) {
  struct Case {
    const char* what;
    Flow flow;
    std::size_t payload;
    std::uint16_t mss;
    std::size_t expect;
  };
  Flow v4, v6, opts, udp4, udp6, pshfin;
  v6.v6 = true;
  opts.options = 12;
  udp4.proto = 17;
  udp6.proto = 17;
  udp6.v6 = true;
  pshfin.flags = 0x10 | 0x08 | 0x01 | 0x80;  // ACK PSH FIN CWR
  // The expected count is the payload divided by the segment size, rounded up. For the largest
  // case, 65535 - 40 = 65495 bytes at 1448 make 45 full segments (65160 bytes) and one of 335, so
  // 46; with its headers that packet has the greatest length an IPv4 header can state.
  const Case cases[] = {
      {"tcp4 exact", v4, 1380 * 3, 1380, 3},
      {"tcp4 tail", v4, 1380 * 3 + 7, 1380, 4},
      {"tcp4 one", v4, 500, 1380, 1},
      {"tcp6", v6, 1360 * 5 + 1, 1360, 6},
      {"tcp4 options", opts, 1368 * 4, 1368, 4},
      {"udp4", udp4, 1392 * 2 + 10, 1392, 3},
      {"udp6", udp6, 1372 * 3, 1372, 3},
      {"tcp4 psh fin cwr", pshfin, 3000, 1000, 3},
      {"tcp4 64k", v4, 65535 - 40, 1448, 46},
  };
  for (const auto& c : cases) {
    auto super = make(c.flow, c.payload);
    // TCP has one type for each address family, UDP a single type for both.
    const std::uint8_t gso = c.flow.proto == 17 ? kGsoUdpL4 : (c.flow.v6 ? kGsoTcpV6 : kGsoTcpV4);
    const std::size_t hdr = ip_len(super) + (c.flow.proto == 6 ? 20 + c.flow.options : 8);
    // The checksum position is given in two steps: the start of the transport header, then the
    // field's offset within it. For plain IPv4 TCP that is 20 and 16, so byte 36 of the packet.
    VirtioNetHdr h{kNeedsCsum,
                   gso,
                   std::uint16_t(hdr),
                   c.mss,
                   std::uint16_t(ip_len(super)),
                   std::uint16_t(c.flow.proto == 6 ? 16 : 6)};
    Segments out;
    ASSERT_TRUE(segment(h, super, out)) << c.what;
    auto segs = split(out);
    ASSERT_EQ(segs.size(), c.expect) << c.what;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      EXPECT_TRUE(checksums_ok(s)) << c.what << " segment " << i;
      EXPECT_LE(s.size(), hdr + c.mss) << c.what;
      // The first four IPv6 bytes (version, traffic class, flow label) must be copied unchanged.
      // IPv4 is exempt because its bytes 2 and 3 hold the total length, which differs from the
      // super-packet's.
      EXPECT_TRUE(std::equal(s.begin(), s.begin() + 4, super.begin()) || c.flow.v6 == false)
          << c.what;
      if (!c.flow.v6) {
        EXPECT_EQ((s[2] << 8) | s[3], int(s.size())) << c.what;
        // Each IPv4 segment takes the next identification: 100, 101, 102 for the default flow.
        EXPECT_EQ((s[4] << 8) | s[5], int(c.flow.id + i)) << c.what;
      } else {
        EXPECT_EQ((s[4] << 8) | s[5], int(s.size() - 40)) << c.what;
      }
      const std::size_t l4 = ip_len(s);
      if (c.flow.proto == 6) {
        // Each segment's sequence number moves on by the payload bytes before it: 1000, 2380, 3760
        // at a segment size of 1380.
        EXPECT_EQ(seq_of(s), c.flow.seq + i * c.mss) << c.what;
        const std::uint8_t f = s[l4 + 13];
        const bool last = i + 1 == segs.size();
        // FIN and PSH speak of the end of the data, so only the last segment may carry them; a FIN
        // on an earlier one would end the stream too soon. CWR is a single signal and stays on the
        // first.
        EXPECT_EQ(bool(f & 0x01), last && (c.flow.flags & 0x01)) << c.what;
        EXPECT_EQ(bool(f & 0x08), last && (c.flow.flags & 0x08)) << c.what;
        EXPECT_EQ(bool(f & 0x80), i == 0 && (c.flow.flags & 0x80)) << c.what;
      } else {
        EXPECT_EQ((s[l4 + 4] << 8) | s[l4 + 5], int(s.size() - l4)) << c.what;
      }
      joined.insert(joined.end(), s.begin() + hdr, s.end());
    }
    // With both end iterators given, the lengths are compared too, so a lost or doubled tail fails
    // as well as a changed byte.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), super.begin() + hdr, super.end()))
        << c.what;
  }
}

TEST(TunSegment, ChecksumLeftToUsIsCompleted) {
  for (bool v6 : {false, true}) {
    for (std::uint8_t proto : {std::uint8_t(6), std::uint8_t(17)}) {
      Flow s;
      s.v6 = v6;
      s.proto = proto;
      auto p = make(s, 333);
      const std::size_t l4 = ip_len(p), field = l4 + (proto == 6 ? 16 : 6);
      // What the kernel leaves: the pseudo-header's folded sum, not complemented.
      std::uint64_t ps = ref_pseudo(p, v6, proto, p.size() - l4);
      while (ps >> 16) ps = (ps & 0xFFFF) + (ps >> 16);
      // This replaces the finished checksum from make, so the packet is no longer valid and passes
      // below only if segment completes the sum.
      p[field] = std::uint8_t(ps >> 8), p[field + 1] = std::uint8_t(ps);
      // With no segmentation type the segment size is 0 and the packet must come out as a single
      // segment; only the checksum start and offset count.
      VirtioNetHdr h{kNeedsCsum, kGsoNone,          0,
                     0,          std::uint16_t(l4), std::uint16_t(proto == 6 ? 16 : 6)};
      Segments out;
      ASSERT_TRUE(segment(h, p, out));
      auto segs = split(out);
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_TRUE(checksums_ok(segs[0])) << v6 << " " << int(proto);
    }
  }
}

TEST(TunSegment, MalformedInputIsRefusedAndLeavesNothing) {
  auto tcp = make(Flow{}, 3000);
  Flow u;
  u.proto = 17;
  auto udp = make(u, 3000);
  auto frag = tcp;
  frag[6] |= 0x20;  // more fragments
  struct Case {
    const char* what;
    VirtioNetHdr h;
    std::vector<std::uint8_t> p;
  };
  // The cases start from a header that suits the TCP packet (40 header bytes, size 1000, checksum
  // at 20 + 16) and break one thing. The cut packets end after 30 bytes, 10 into the TCP header,
  // and after 12 bytes, inside the IP header. The checksum start of 60000 lies far beyond the 3040
  // bytes there are.
  const Case cases[] = {
      {"gso size 0", {kNeedsCsum, kGsoTcpV4, 40, 0, 20, 16}, tcp},
      {"tcp type on udp", {kNeedsCsum, kGsoTcpV4, 28, 1000, 20, 16}, udp},
      {"v6 type on v4", {kNeedsCsum, kGsoTcpV6, 40, 1000, 20, 16}, tcp},
      {"fragment", {kNeedsCsum, kGsoTcpV4, 40, 1000, 20, 16}, frag},
      {"cut tcp header",
       {kNeedsCsum, kGsoTcpV4, 40, 1000, 20, 16},
       {tcp.begin(), tcp.begin() + 30}},
      {"cut ip header", {kNeedsCsum, kGsoTcpV4, 40, 1000, 20, 16}, {tcp.begin(), tcp.begin() + 12}},
      {"csum field outside", {kNeedsCsum, kGsoNone, 0, 0, 60000, 16}, tcp},
      {"unknown gso", {kNeedsCsum, 9, 40, 1000, 20, 16}, tcp},
      {"empty", {kNeedsCsum, kGsoTcpV4, 40, 1000, 20, 16}, {}},
  };
  for (const auto& c : cases) {
    Segments out;
    // The output already holds one entry, which shows that a refusal neither clears what earlier
    // calls appended nor leaves half a result behind it.
    out.bytes = {1, 2, 3};
    out.lengths = {3};
    EXPECT_FALSE(segment(c.h, c.p, out)) << c.what;
    EXPECT_EQ(out.bytes.size(), 3u) << c.what;
    EXPECT_EQ(out.lengths.size(), 1u) << c.what;
  }
}

// --- coalescing -----------------------------------------------------------------------------

struct Written {
  VirtioNetHdr h;
  std::vector<std::uint8_t> p;
};

// Couples a coalescer with a write function that records each write. Every part is copied at the
// time of the write, so later changes to the caller's buffers do not alter what was recorded.
struct Rig {
  Coalescer c;
  std::vector<Written> out;
  std::vector<const std::uint8_t*> parts_at;  // where every written part lay
  // The function captures this, so a Rig has to stay where it was made: a copy's function would
  // still record into the first one.
  WriteFn fn = [this](const VirtioNetHdr& h, Parts parts) {
    Written w{h, {}};
    for (const auto& p : parts) {
      w.p.insert(w.p.end(), p.begin(), p.end());
      parts_at.push_back(p.data());
    }
    out.push_back(std::move(w));
    return true;
  };
};

// Undoes a write the way the kernel reads it: completes the partial checksum and cuts it at
// gso_size, giving back the packets that went in.
std::vector<std::vector<std::uint8_t>> as_kernel_sees(const Written& w) {
  if (w.h.gso_type == kGsoNone) return {w.p};
  auto p = w.p;
  // A completed checksum over the whole super-packet proves csum_start/offset and the seed.
  const std::size_t field = w.h.csum_start + w.h.csum_offset;
  // The check works on a copy, because segment below must get the packet with its partial checksum
  // as it was written.
  auto full = p;
  // The field holds the pseudo-header's sum. It is taken out as the seed and the field zeroed, or
  // it would be counted twice.
  std::uint64_t seed = (std::uint32_t(full[field]) << 8) | full[field + 1];
  full[field] = full[field + 1] = 0;
  auto c = ref_checksum(full, w.h.csum_start, full.size(), seed);
  full[field] = std::uint8_t(c >> 8), full[field + 1] = std::uint8_t(c);
  EXPECT_TRUE(checksums_ok(full));
  Segments out;
  EXPECT_TRUE(segment(w.h, p, out));
  return split(out);
}

TEST(TunCoalesce, WritesMatchTheRules) {
  const std::size_t mss = 1380;
  // Makes the i-th full-size segment of a flow: seg(a, 2) has sequence number 1000 + 2 * 1380 =
  // 3760 and identification 102. The position does not depend on len, so a short segment leaves a
  // gap before the next one.
  auto seg = [&](Flow s, std::size_t i, std::size_t len = 1380, std::uint8_t flags = 0x10) {
    s.seq += static_cast<std::uint32_t>(i * mss);
    s.id = static_cast<std::uint16_t>(s.id + i);
    s.flags = flags;
    return make(s, len, static_cast<std::uint8_t>(i));
  };
  Flow a, b, v6, opt;
  b.sport = 40001;
  v6.v6 = true;
  opt.options = 12;
  Flow udp;
  udp.proto = 17;
  // In sequence it would follow seg(a, 0), so only its checksum can keep it from being merged.
  auto bad = seg(a, 1);
  bad.back() ^= 0xFF;  // payload no longer matches its checksum
  Flow other_ack = a;
  other_ack.ack = 78;
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> in;
    // Per write: number of segments it carries (1 = written as it came).
    std::vector<std::size_t> writes;
  };
  // Flags 0x18 are ACK and PSH, 0x11 ACK and FIN. A segment with PSH or a short one still joins
  // its run and closes it, while one with FIN is written by itself. In "udp passes" the UDP packet
  // goes out at once, ahead of the TCP segment that arrived first, and the two TCP segments are
  // then merged, hence 1 and then 2.
  const Case cases[] = {
      {"in order", {seg(a, 0), seg(a, 1), seg(a, 2), seg(a, 3)}, {4}},
      {"v6 in order", {seg(v6, 0), seg(v6, 1), seg(v6, 2)}, {3}},
      {"with options", {seg(opt, 0), seg(opt, 1)}, {2}},
      {"gap", {seg(a, 0), seg(a, 1), seg(a, 3), seg(a, 4)}, {2, 2}},
      {"psh ends", {seg(a, 0), seg(a, 1), seg(a, 2, mss, 0x18), seg(a, 3), seg(a, 4)}, {3, 2}},
      {"fin alone", {seg(a, 0), seg(a, 1), seg(a, 2, mss, 0x11)}, {2, 1}},
      {"short ends", {seg(a, 0), seg(a, 1, 700), seg(a, 2)}, {2, 1}},
      {"two flows", {seg(a, 0), seg(b, 0), seg(a, 1), seg(b, 1), seg(a, 2)}, {3, 2}},
      {"bad checksum", {seg(a, 0), bad, seg(a, 2)}, {1, 1, 1}},
      {"other ack", {seg(a, 0), seg(other_ack, 1)}, {1, 1}},
      {"udp passes", {seg(a, 0), make(udp, 100), seg(a, 1)}, {1, 2}},
      {"pure ack", {seg(a, 0, 0), seg(a, 0, 0)}, {1, 1}},
  };
  for (const auto& c : cases) {
    Rig r;
    for (const auto& p : c.in) ASSERT_TRUE(r.c.add(p, r.fn)) << c.what;
    // Runs still held at the end of the input are written only here, so the writes can be counted
    // only afterwards.
    ASSERT_TRUE(r.c.flush(r.fn)) << c.what;
    EXPECT_EQ(r.c.pending_flows(), 0u);
    ASSERT_EQ(r.out.size(), c.writes.size()) << c.what;
    // Every packet comes back once, unchanged, and each flow in its order.
    std::vector<std::vector<std::uint8_t>> back;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
      auto got = as_kernel_sees(r.out[i]);
      EXPECT_EQ(got.size(), c.writes[i]) << c.what << " write " << i;
      if (c.writes[i] > 1) {
        EXPECT_EQ(r.out[i].h.gso_size, mss) << c.what;
        EXPECT_EQ(r.out[i].h.flags, kNeedsCsum) << c.what;
      }
      back.insert(back.end(), got.begin(), got.end());
    }
    auto want = c.in;
    // Packets of different flows may leave in another order than they came, so both sides are
    // sorted. This compares contents and number, duplicates included; RandomMixesLoseNothing
    // compares the order within a flow.
    std::sort(want.begin(), want.end());
    std::sort(back.begin(), back.end());
    EXPECT_TRUE(back == want) << c.what;
  }
}

TEST(TunCoalesce, SuperPacketsStayWithin64KiB) {
  Rig r;
  Flow a;
  for (std::size_t i = 0; i < 100; ++i) {
    Flow s = a;
    s.seq += static_cast<std::uint32_t>(i * 1400);
    s.id = static_cast<std::uint16_t>(100 + i);
    ASSERT_TRUE(r.c.add(make(s, 1400), r.fn));
  }
  ASSERT_TRUE(r.c.flush(r.fn));
  std::size_t segments = 0;
  for (const auto& w : r.out) {
    EXPECT_LE(w.p.size(), kMaxSuperPacket);
    segments += as_kernel_sees(w).size();
  }
  EXPECT_EQ(segments, 100u);
  // 46 payloads of 1400 bytes and 40 header bytes make 64,440 bytes, and a 47th would pass 64 KiB.
  // So 100 segments need three writes, 46 + 46 + 8, and the limit of 3 demands that the
  // super-packets are filled up.
  EXPECT_LE(r.out.size(), 3u);
}

// A merged write carries each held payload from where the caller holds it, and only the
// headers (rewritten for the whole) from the coalescer's own bytes.
TEST(TunCoalesce, HeldPayloadsAreWrittenWhereTheyLie) {
  Rig r;
  Flow a;
  std::vector<std::vector<std::uint8_t>> in;
  for (std::size_t i = 0; i < 5; ++i) {
    Flow s = a;
    s.seq += static_cast<std::uint32_t>(i * 1400);
    s.id = static_cast<std::uint16_t>(100 + i);
    in.push_back(make(s, 1400, static_cast<std::uint8_t>(i)));
  }
  // The last argument says that the packet's bytes stay in place until they are written, so in
  // must remain unchanged up to the flush.
  for (const auto& p : in) ASSERT_TRUE(r.c.add(p, r.fn, false, true));
  ASSERT_TRUE(r.c.flush(r.fn));
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(as_kernel_sees(r.out[0]), in);
  // One part for the rewritten headers, then one for each of the five payloads, in order.
  ASSERT_EQ(r.parts_at.size(), 1 + in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(r.parts_at[1 + i], in[i].data() + ip_len(in[i]) + 20) << "payload " << i;
}

// Random mixes of flows, orders and flags against the plain rule that nothing is lost, changed
// or reordered within a flow.
TEST(TunCoalesce, RandomMixesLoseNothing) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Rig r;
    std::vector<std::vector<std::uint8_t>> in;
    // The third flow is the IPv6 one; its entry in ids is counted up but never reaches a packet,
    // as the IPv6 header made here has no such field.
    std::array<std::uint32_t, 3> next{1000, 5000, 9000};
    // Each flow numbers its IPv4 packets in order, as a sender's stack does.
    std::array<std::uint16_t, 3> ids{100, 2000, 0};
    for (int i = 0; i < 60; ++i) {
      Flow s;
      const int flow = static_cast<int>(rng() % 3);
      s.sport = static_cast<std::uint16_t>(40000 + flow);
      s.v6 = flow == 2;
      s.seq = next[flow];
      s.id = ids[flow]++;
      // The flow goes on after the gap: from 1000 the packet gets 2400, and with 1400 bytes the
      // next one expects 3800. Later packets can therefore merge again.
      if (rng() % 10 == 0) s.seq += 1400;  // a gap
      // About one packet in eight has a random length from 0 to 1399, so short segments and empty
      // ones turn up too.
      const std::size_t len = rng() % 8 == 0 ? rng() % 1400 : 1400;
      next[flow] = s.seq + static_cast<std::uint32_t>(len);
      s.flags = rng() % 12 == 0 ? 0x18 : 0x10;
      in.push_back(make(s, len, static_cast<std::uint8_t>(i)));
      // A packet the caller holds is written from its bytes; any other is read from a buffer
      // the caller overwrites at once, as a reader reuses its buffer.
      if (rng() % 2 == 0) {
        // The vector in grows while the coalescer may still point into this packet. That works
        // because growing moves the inner vectors, and a moved vector keeps its bytes at the same
        // address.
        ASSERT_TRUE(r.c.add(in.back(), r.fn, false, true));
      } else {
        std::vector<std::uint8_t> reused = in.back();
        ASSERT_TRUE(r.c.add(reused, r.fn));
        // Had the coalescer kept a pointer instead of a copy, these 0xA5 bytes would show up in a
        // later write and the comparison below would fail.
        std::fill(reused.begin(), reused.end(), std::uint8_t{0xA5});
      }
      if (rng() % 15 == 0) ASSERT_TRUE(r.c.flush(r.fn));
    }
    ASSERT_TRUE(r.c.flush(r.fn));
    std::vector<std::vector<std::uint8_t>> back;
    for (const auto& w : r.out) {
      auto got = as_kernel_sees(w);
      back.insert(back.end(), got.begin(), got.end());
    }
    // Within each flow, the order of arrival is kept.
    for (std::uint16_t port = 40000; port < 40003; ++port) {
      // Picks out one flow by its source port, the first two bytes of the transport header, and
      // keeps the packets in the order given. Unsorted, the comparison below catches a swap within
      // a flow but allows any mixing between flows.
      auto of_flow = [&](const std::vector<std::vector<std::uint8_t>>& v) {
        std::vector<std::vector<std::uint8_t>> f;
        for (const auto& p : v) {
          const std::size_t l4 = ip_len(p);
          if (((p[l4] << 8) | p[l4 + 1]) == port) f.push_back(p);
        }
        return f;
      };
      EXPECT_TRUE(of_flow(back) == of_flow(in)) << "round " << round << " port " << port;
    }
  }
}

}  // namespace
}  // namespace zul::platform::offload
