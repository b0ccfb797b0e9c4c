/*
 * Cuts super-packets into ordinary packets and merges TCP segments into super-packets. For
 * cutting, start() validates a packet and records its header fields; each take() then copies the
 * headers with one slice of payload and rewrites the fields that differ. For merging, add() joins
 * a segment to the pending item with the same key or sends that item first, and emit() hands
 * headers and payload pieces to the caller's write function. Items still pending wait for flush(),
 * so a batch has to end with it.
 */
#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/packet/checksum.h"

namespace zul::platform::offload {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) |
         (std::uint32_t(p[at + 2]) << 8) | p[at + 3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The IP layer of a packet: version, header length, transport protocol. IPv6 extension headers
// are not followed (the transport must come right after the fixed header).
struct Ip {
  bool v6 = false;
  std::size_t l4 = 0;
  std::uint8_t protocol = 0;
};

// False on empty, truncated or fragmented input; the 0x3FFF mask below covers more-fragments and
// the offset, so a set don't-fragment bit still passes.
bool parse_ip(std::span<const std::uint8_t> p, Ip& ip) {
  if (p.empty()) return false;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return false;
    ip.v6 = false;
    ip.l4 = std::size_t(p[0] & 0x0F) * 4;
    if (ip.l4 < 20 || ip.l4 > p.size()) return false;
    // Fragments are never segmented or merged.
    if ((be16(p, 6) & 0x3FFF) != 0) return false;
    ip.protocol = p[9];
    return true;
  }
  if (version == 6) {
    if (p.size() < 40) return false;
    ip.v6 = true;
    ip.l4 = 40;
    ip.protocol = p[6];
    return true;
  }
  return false;
}

// The pseudo-header sum for a transport segment of `len` bytes.
std::uint32_t pseudo_sum(std::span<const std::uint8_t> p, const Ip& ip, std::size_t len) {
  std::uint32_t s = ip.v6 ? sum16(p.subspan(8, 32)) : sum16(p.subspan(12, 8));
  s += ip.protocol;
  s += static_cast<std::uint32_t>(len >> 16);
  s += static_cast<std::uint32_t>(len & 0xFFFF);
  return s;
}

// IPv6 counts only what follows its 40-byte header and has no header checksum. IPv4 counts
// everything, and its checksum field is zeroed first because the old value would enter the new
// sum.
void set_ip_length(std::uint8_t* p, const Ip& ip, std::size_t total) {
  if (ip.v6) {
    put16(p + 4, static_cast<std::uint16_t>(total - 40));
  } else {
    put16(p + 2, static_cast<std::uint16_t>(total));
    put16(p + 10, 0);
    put16(p + 10, static_cast<std::uint16_t>(~fold(sum16({p, ip.l4}))));
  }
}

void set_transport_checksum(std::span<std::uint8_t> p, const Ip& ip) {
  const std::size_t at = ip.l4 + (ip.protocol == kTcp ? 16 : 6);
  put16(p.data() + at, 0);
  std::uint16_t c = transport_checksum(p, ip.l4, ip.protocol);
  // In UDP a zero field means that no checksum was sent, so a computed zero goes out as its ones'
  // complement equal, 0xFFFF.
  if (ip.protocol == kUdp && c == 0) c = 0xFFFF;
  put16(p.data() + at, c);
}

}  // namespace

VirtioNetHdr read_vnet_hdr(std::span<const std::uint8_t, kVnetHdrLen> in) {
  VirtioNetHdr h;
  h.flags = in[0];
  h.gso_type = in[1];
  std::memcpy(&h.hdr_len, in.data() + 2, 2);
  std::memcpy(&h.gso_size, in.data() + 4, 2);
  std::memcpy(&h.csum_start, in.data() + 6, 2);
  std::memcpy(&h.csum_offset, in.data() + 8, 2);
  return h;
}

std::array<std::uint8_t, kVnetHdrLen> vnet_hdr_bytes(const VirtioNetHdr& h) {
  std::array<std::uint8_t, kVnetHdrLen> out{};
  out[0] = h.flags;
  out[1] = h.gso_type;
  std::memcpy(out.data() + 2, &h.hdr_len, 2);
  std::memcpy(out.data() + 4, &h.gso_size, 2);
  std::memcpy(out.data() + 6, &h.csum_start, 2);
  std::memcpy(out.data() + 8, &h.csum_offset, 2);
  return out;
}

std::uint32_t sum16(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // Every packet cut from a super-packet is summed whole, so this runs over nearly every byte
  // the adapter reads: the engine's word-wise sum, which its receive path checks segments with.
  return wexo::ones_sum(bytes, initial);
}

// Adds the carries back until none is left; one round may not do: 0x1FFFF gives 0x10000, which
// gives 1.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// With the checksum field zeroed this yields the value to store; with a received checksum left in
// place it yields 0 for an intact segment, which mergeable_kind() relies on. `p` must not be
// empty.
std::uint16_t transport_checksum(std::span<const std::uint8_t> p, std::size_t l4,
                                 std::uint8_t protocol) {
  Ip ip;
  ip.v6 = (p[0] >> 4) == 6;
  ip.l4 = l4;
  ip.protocol = protocol;
  auto seg = p.subspan(l4);
  return static_cast<std::uint16_t>(~fold(sum16(seg, pseudo_sum(p, ip, seg.size()))));
}

bool Cut::start(const VirtioNetHdr& h, std::span<const std::uint8_t> packet) {
  // Cleared before any check, so that a refused packet leaves remaining() at 0.
  count_ = next_ = 0;
  h_ = h;
  packet_ = packet;
  const std::uint8_t gso = h.gso_type & static_cast<std::uint8_t>(~kGsoEcn);
  if (gso == kGsoNone) {
    if (h.flags & kNeedsCsum) {
      // Added as size_t, so two large 16-bit values cannot wrap and pass the bounds check.
      const std::size_t field = std::size_t(h.csum_start) + h.csum_offset;
      if (h.csum_start > packet.size() || field + 2 > packet.size()) return false;
      kind_ = Kind::Checksum;
    } else {
      kind_ = Kind::Whole;
    }
    count_ = 1;
    return true;
  }
  Ip ip;
  if (!parse_ip(packet, ip)) return false;
  if (gso == kGsoTcpV4 && (ip.v6 || ip.protocol != kTcp)) return false;
  if (gso == kGsoTcpV6 && (!ip.v6 || ip.protocol != kTcp)) return false;
  if (gso == kGsoUdpL4 && ip.protocol != kUdp) return false;
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6 && gso != kGsoUdpL4) return false;
  std::size_t thl = 8;
  if (ip.protocol == kTcp) {
    if (packet.size() < ip.l4 + 20) return false;
    thl = std::size_t(packet[ip.l4 + 12] >> 4) * 4;
    if (thl < 20) return false;
  }
  // The header length comes from the packet's own fields, not from h.hdr_len. A zero gso_size
  // would divide by zero below.
  hdr_ = ip.l4 + thl;
  if (packet.size() < hdr_ || h.gso_size == 0) return false;
  kind_ = Kind::Segments;
  v6_ = ip.v6;
  l4_ = ip.l4;
  protocol_ = ip.protocol;
  payload_ = packet.size() - hdr_;
  mss_ = h.gso_size;
  seq0_ = ip.protocol == kTcp ? be32(packet, ip.l4 + 4) : 0;
  id0_ = ip.v6 ? 0 : be16(packet, 4);
  flags0_ = ip.protocol == kTcp ? packet[ip.l4 + 13] : 0;
  // Rounded up: 3000 payload bytes at gso_size 1400 give (3000 + 1399) / 1400 = 3 packets, the
  // last with 200 bytes. A packet with headers only still counts as one.
  count_ = payload_ == 0 ? 1 : (payload_ + mss_ - 1) / mss_;
  return true;
}

std::size_t Cut::next_len() const {
  if (next_ >= count_) return 0;
  if (kind_ != Kind::Segments) return packet_.size();
  return hdr_ + std::min(mss_, payload_ - next_ * mss_);
}

std::size_t Cut::take(std::span<std::uint8_t> out) {
  const std::size_t len = next_len();
  // A buffer that is too small returns 0 without moving on, so the same packet can be taken again.
  if (next_ >= count_ || out.size() < len) return 0;
  const std::size_t i = next_++;
  // An empty read is handed out empty (memcpy may not be given the null of an empty span).
  if (len == 0) return 0;
  std::memcpy(out.data(), packet_.data(), kind_ == Kind::Segments ? hdr_ : len);
  if (kind_ == Kind::Whole) return len;
  if (kind_ == Kind::Checksum) {
    // The field holds the pseudo-header's sum already: the sum from csum_start on completes it.
    const std::uint16_t c =
        static_cast<std::uint16_t>(~fold(sum16(out.first(len).subspan(h_.csum_start))));
    put16(out.data() + h_.csum_start + h_.csum_offset, c);
    return len;
  }
  const std::size_t off = i * mss_, n = len - hdr_;
  std::memcpy(out.data() + hdr_, packet_.data() + hdr_ + off, n);
  std::span<std::uint8_t> seg = out.first(len);
  Ip ip;
  ip.v6 = v6_;
  ip.l4 = l4_;
  ip.protocol = protocol_;
  // Each IPv4 segment gets its own id, counting up from the original and wrapping at 16 bits.
  if (!ip.v6) put16(seg.data() + 4, static_cast<std::uint16_t>(id0_ + i));
  set_ip_length(seg.data(), ip, len);
  if (ip.protocol == kTcp) {
    put32(seg.data() + ip.l4 + 4, seq0_ + static_cast<std::uint32_t>(off));
    std::uint8_t f = flags0_;
    // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays
    // only on the first.
    if (i + 1 != count_) f &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (i != 0) f &= static_cast<std::uint8_t>(~kCwr);
    seg[ip.l4 + 13] = f;
  } else {
    put16(seg.data() + ip.l4 + 4, static_cast<std::uint16_t>(8 + n));
  }
  set_transport_checksum(seg, ip);
  return len;
}

bool segment(const VirtioNetHdr& h, std::span<const std::uint8_t> packet, Segments& out) {
  Cut cut;
  if (!cut.start(h, packet)) return false;
  while (cut.remaining() > 0) {
    const std::size_t len = cut.next_len(), base = out.bytes.size();
    out.bytes.resize(base + len);
    cut.take(std::span(out.bytes).subspan(base));
    out.lengths.push_back(len);
  }
  return true;
}

namespace {

// What coalescing needs of a TCP segment; false for anything that may not be merged.
struct TcpSeg {
  Ip ip;
  std::size_t thl = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  // Flow identity: one byte of IP version, 32 of addresses, 4 of ports. IPv4 fills 8 address bytes
  // and leaves the other 24 zero.
  std::array<std::uint8_t, 37> key{};
};

bool parse_tcp(std::span<const std::uint8_t> p, TcpSeg& t) {
  if (!parse_ip(p, t.ip) || t.ip.protocol != kTcp) return false;
  const std::size_t l4 = t.ip.l4;
  if (t.ip.v6) {
    if (std::size_t(be16(p, 4)) + 40 != p.size()) return false;
  } else {
    // Packets with IPv4 options, or with bytes beyond their stated length, are not merged. An
    // intact header sums to 0xFFFF with its checksum included.
    if (l4 != 20 || be16(p, 2) != p.size() || fold(sum16(p.first(20))) != 0xFFFF) return false;
  }
  if (p.size() < l4 + 20) return false;
  t.thl = std::size_t(p[l4 + 12] >> 4) * 4;
  if (t.thl < 20 || p.size() < l4 + t.thl) return false;
  t.payload = p.size() - l4 - t.thl;
  t.seq = be32(p, l4 + 4);
  t.flags = p[l4 + 13];
  t.key[0] = t.ip.v6 ? 6 : 4;
  if (t.ip.v6) {
    std::copy_n(p.begin() + 8, 32, t.key.begin() + 1);
  } else {
    std::copy_n(p.begin() + 12, 8, t.key.begin() + 1);
  }
  std::copy_n(p.begin() + l4, 4, t.key.begin() + 33);
  return true;
}

bool mergeable_kind(std::span<const std::uint8_t> p, const TcpSeg& t, bool verified) {
  // Only data segments with plain ACK or ACK+PSH qualify; SYN, FIN, RST, URG and the ECN flags, as
  // well as empty ACKs, rule a segment out.
  if (t.payload == 0 || (t.flags != kAck && t.flags != (kAck | kPsh))) return false;
  // A merged packet is written as already checked: a corrupt segment must not hide in one.
  return verified || transport_checksum(p, t.ip.l4, kTcp) == 0;
}

bool write_whole(const WriteFn& write, std::span<const std::uint8_t> packet) {
  const std::span<const std::uint8_t> one[] = {packet};
  return write(VirtioNetHdr{}, one);
}

}  // namespace

void Coalescer::keep(Item& item, std::span<const std::uint8_t> payload, bool held) {
  if (held) {
    item.pieces.push_back({payload.data(), 0, payload.size()});
  } else {
    // An offset, not a pointer, as growing `copied` may move earlier payloads.
    item.pieces.push_back({nullptr, item.copied.size(), payload.size()});
    item.copied.insert(item.copied.end(), payload.begin(), payload.end());
  }
  item.size += payload.size();
}

bool Coalescer::emit(Item& item, const WriteFn& write) {
  VirtioNetHdr h;
  std::span<std::uint8_t> head(item.head.data(), item.hdr_len);
  // With a single piece the first segment's headers still hold, so it goes out unchanged behind a
  // default header.
  if (item.pieces.size() > 1) {
    Ip ip;
    ip.v6 = item.v6;
    ip.l4 = item.l4;
    ip.protocol = kTcp;
    set_ip_length(head.data(), ip, item.size);
    if (item.psh) head[item.l4 + 13] |= kPsh;
    // The kernel completes the checksum from csum_start on, seeded with the pseudo-header.
    put16(head.data() + item.l4 + 16, fold(pseudo_sum(head, ip, item.size - item.l4)));
    h.flags = kNeedsCsum;
    h.gso_type = item.v6 ? kGsoTcpV6 : kGsoTcpV4;
    h.hdr_len = static_cast<std::uint16_t>(item.hdr_len);
    h.gso_size = static_cast<std::uint16_t>(item.mss);
    h.csum_start = static_cast<std::uint16_t>(item.l4);
    h.csum_offset = 16;
  }
  parts_.clear();
  parts_.emplace_back(head);
  for (const auto& piece : item.pieces)
    parts_.emplace_back(piece.at ? piece.at : item.copied.data() + piece.offset, piece.len);
  const bool ok = write(h, parts_);
  // Emptied even when the write failed, so nothing is sent twice; clear() keeps the capacity for
  // the next flow.
  item.pieces.clear();
  item.copied.clear();
  item.size = 0;
  return ok;
}

bool Coalescer::emit_at(std::size_t i, const WriteFn& write) {
  const bool ok = emit(items_[i], write);
  // Keep the order of the others; the emptied item (and its buffers) goes to the end.
  std::rotate(items_.begin() + i, items_.begin() + i + 1, items_.begin() + used_);
  --used_;
  return ok;
}

bool Coalescer::add(std::span<const std::uint8_t> packet, const WriteFn& write, bool verified,
                    bool held) {
  TcpSeg t;
  if (!parse_tcp(packet, t) || t.ip.l4 + t.thl > kMaxHeaders) return write_whole(write, packet);
  std::size_t found = used_;
  for (std::size_t i = 0; i < used_; ++i) {
    if (items_[i].key == t.key) {
      found = i;
      break;
    }
  }
  bool ok = true;
  // The caller's check vouches only for IPv4, so `verified` is ignored for IPv6.
  const bool kind_ok = mergeable_kind(packet, t, verified && !t.ip.v6);
  if (found != used_) {
    Item& it = items_[found];
    std::span<const std::uint8_t> head(it.head.data(), it.hdr_len);
    const std::size_t l4 = it.l4;
    // IPv6 compares version, traffic class, flow label and hop limit; IPv4 compares type of
    // service, TTL and the flag bits. Merged segments share one header, so a difference would be
    // lost.
    const bool same_ip = t.ip.v6 ? (std::equal(head.begin(), head.begin() + 4, packet.begin()) &&
                                    head[7] == packet[7])
                                 : (head[1] == packet[1] && head[8] == packet[8] &&
                                    (head[6] & 0xE0) == (packet[6] & 0xE0));
    // The segment must start exactly where the item ends: a first segment at 1000 with 1400 bytes
    // expects 2400 next. Equal header lengths are established before the option bytes are
    // compared.
    const bool fits =
        kind_ok && same_ip && t.thl + l4 == it.hdr_len && t.seq == it.next_seq && !it.psh &&
        t.payload <= it.mss && it.size + t.payload <= kMaxSuperPacket &&
        // ACK number, then window, then every option byte.
        std::equal(head.begin() + l4 + 8, head.begin() + l4 + 12, packet.begin() + l4 + 8) &&
        std::equal(head.begin() + l4 + 14, head.begin() + l4 + 16, packet.begin() + l4 + 14) &&
        std::equal(head.begin() + l4 + 20, head.end(), packet.begin() + l4 + 20);
    // A segment shorter than the first closes the item below (the kernel cuts at gso_size).
    if (fits) {
      keep(it, packet.subspan(it.hdr_len), held);
      it.next_seq += static_cast<std::uint32_t>(t.payload);
      if (t.flags & kPsh) it.psh = true;
      // Sent once no further segment may follow or a full one would not fit: with 40 header bytes
      // and 1400-byte payloads that is after 46 pieces, 64440 bytes.
      if (it.psh || t.payload < it.mss || it.size + it.mss > kMaxSuperPacket)
        ok = emit_at(found, write);
      return ok;
    }
    // The pending data goes out before this packet, so the flow keeps its order.
    ok = emit_at(found, write);
  }
  // A PSH segment would close a new item at once, so it is written directly. The write stands
  // before `&& ok` so that an earlier failure does not suppress it.
  if (!kind_ok || (t.flags & kPsh)) return write_whole(write, packet) && ok;
  // Items stay in the order they were started, so index 0 is the one that has waited longest.
  if (used_ == kMaxFlows) ok = emit_at(0, write) && ok;
  Item& it = items_[used_++];
  it.l4 = t.ip.l4;
  it.hdr_len = t.ip.l4 + t.thl;
  std::copy_n(packet.begin(), it.hdr_len, it.head.begin());
  it.size = it.hdr_len;
  keep(it, packet.subspan(it.hdr_len), held);
  it.key = t.key;
  it.mss = t.payload;
  it.next_seq = t.seq + static_cast<std::uint32_t>(t.payload);
  it.v6 = t.ip.v6;
  it.psh = false;
  return ok;
}

bool Coalescer::flush(const WriteFn& write) {
  bool ok = true;
  // Each item is written even after a failure, oldest first; no rotation is needed because all
  // slots become free together.
  for (std::size_t i = 0; i < used_; ++i) ok = emit(items_[i], write) && ok;
  used_ = 0;
  return ok;
}

}  // namespace zul::platform::offload
