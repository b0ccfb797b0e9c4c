// The TUN offload layer's packet work, as pure functions: a packet read with a virtio-net header
// (a TCP or UDP super-packet of up to 64 KiB, or one whose checksum the kernel left to us) is cut
// into ordinary packets of at most the segment size with every length, sequence number, IP id
// and checksum set; and in-order TCP segments of one flow are coalesced into one super-packet
// for a single write. The engine only ever sees ordinary packets.
//
// virtio-net header (10 bytes, host byte order, in front of every packet read or written):
//   offset 0  1 byte   flags: 1 = the checksum at csum_start + csum_offset is to be completed
//   offset 1  1 byte   gso_type: 0 none, 1 TCP/IPv4, 4 TCP/IPv6, 5 UDP (either), | 0x80 ECN
//   offset 2  2 bytes  hdr_len: length of the IP and transport headers
//   offset 4  2 bytes  gso_size: payload bytes of each segment
//   offset 6  2 bytes  csum_start: offset of the transport header
//   offset 8  2 bytes  csum_offset: offset of the checksum field within it
//
// Nothing here trusts the header or the packet: every length is checked against the bytes
// present, and a packet that does not parse is refused (the caller drops it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zul::platform::offload {

struct VirtioNetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};

inline constexpr std::size_t kVnetHdrLen = 10;
inline constexpr std::uint8_t kNeedsCsum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;
// The largest packet either direction handles (the IPv4 total-length limit).
inline constexpr std::size_t kMaxSuperPacket = 65535;

VirtioNetHdr read_vnet_hdr(std::span<const std::uint8_t, kVnetHdrLen> in);
std::array<std::uint8_t, kVnetHdrLen> vnet_hdr_bytes(const VirtioNetHdr& h);

// A partial ones' complement sum of big-endian 16-bit words (odd last byte as a high byte):
// unfolded, and equal to the word sum modulo 0xFFFF, which is all that fold() and the checksums
// need.
std::uint32_t sum16(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);
std::uint16_t fold(std::uint32_t sum);
// The transport checksum over pseudo-header and segment, as it belongs in the packet.
// `ip` is the whole IPv4 or IPv6 packet; `l4` the offset of its transport header.
std::uint16_t transport_checksum(std::span<const std::uint8_t> ip, std::size_t l4,
                                 std::uint8_t protocol);

// Packets cut out of one read, back to back in `bytes`, `lengths` giving each one's size.
struct Segments {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> lengths;
  void clear() {
    bytes.clear();
    lengths.clear();
  }
};

// The ordinary packets of one read (behind header `h`), cut one at a time straight into the
// reader's buffer, so that the read's bytes are copied once on their way to the engine. A packet
// without segmentation comes out as one packet, its checksum completed when flagged.
class Cut {
 public:
  // False, with nothing to take, when the packet is malformed or of a kind not handled.
  // `packet` stays untouched and in place until the last packet is taken.
  bool start(const VirtioNetHdr& h, std::span<const std::uint8_t> packet);
  // Packets still to take, and the length of the next (0 when none is left).
  std::size_t remaining() const { return count_ - next_; }
  std::size_t next_len() const;
  // Writes the next packet into `out`, which holds at least next_len() bytes; returns its length.
  std::size_t take(std::span<std::uint8_t> out);
  // Passes over the next packet.
  void skip() { next_ += next_ < count_ ? 1 : 0; }

 private:
  enum class Kind { Whole, Checksum, Segments };
  Kind kind_ = Kind::Whole;
  std::span<const std::uint8_t> packet_;
  VirtioNetHdr h_;
  bool v6_ = false;
  std::size_t l4_ = 0;
  std::uint8_t protocol_ = 0;
  std::size_t hdr_ = 0, mss_ = 0, payload_ = 0;
  std::uint32_t seq0_ = 0;
  std::uint16_t id0_ = 0;
  std::uint8_t flags0_ = 0;
  std::size_t count_ = 0, next_ = 0;
};

// Cuts `packet` (read behind header `h`) into ordinary packets appended to `out`, as Cut does.
// False when the packet is malformed or of a kind not handled; `out` is then left as it was.
bool segment(const VirtioNetHdr& h, std::span<const std::uint8_t> packet, Segments& out);

// One packet as parts written back to back.
using Parts = std::span<const std::span<const std::uint8_t>>;
// Writes one packet (with its virtio-net header) into the adapter; false when that failed.
using WriteFn = std::function<bool(const VirtioNetHdr&, Parts)>;

// Coalesces in-order TCP segments of a flow (same addresses, ports, ACK, window, options, IP
// fields; only ACK or ACK+PSH; valid checksums) into one super-packet. A packet it cannot merge
// goes out at once, after its own flow's pending packet. An item goes out on PSH, on a shorter
// segment, before it would pass 64 KiB, and on flush().
class Coalescer {
 public:
  static constexpr std::size_t kMaxFlows = 8;
  // The most header bytes a merged packet has (IPv4 and TCP, both with all their options).
  static constexpr std::size_t kMaxHeaders = 120;
  // False when a write failed (what it carried is lost; later packets still go out). With
  // `verified`, the caller has checked the TCP checksum of this IPv4 packet over these very
  // bytes (wexo::ipv4_tcp_checksum_valid), so it is not summed again here. With `held`, the
  // caller leaves the packet's bytes as they are until its next flush(), so the payload is
  // written from where it lies; otherwise add() takes a copy of what it keeps.
  bool add(std::span<const std::uint8_t> packet, const WriteFn& write, bool verified = false,
           bool held = false);
  bool flush(const WriteFn& write);
  std::size_t pending_flows() const { return used_; }

 private:
  // A payload of the item: in the caller's bytes (`at`), or at `offset` in `copied`.
  struct Piece {
    const std::uint8_t* at = nullptr;
    std::size_t offset = 0;
    std::size_t len = 0;
  };
  struct Item {
    std::array<std::uint8_t, kMaxHeaders> head{};  // the first segment's headers
    std::vector<Piece> pieces;                     // every payload, in order
    std::vector<std::uint8_t> copied;              // the payloads not held by the caller
    std::size_t size = 0;                          // headers and payloads
    std::array<std::uint8_t, 37> key{};
    std::size_t l4 = 0;       // IP header length
    std::size_t hdr_len = 0;  // IP + TCP header length
    std::size_t mss = 0;      // payload of the first segment
    std::uint32_t next_seq = 0;
    bool v6 = false;
    bool psh = false;
  };
  static void keep(Item& item, std::span<const std::uint8_t> payload, bool held);
  bool emit(Item& item, const WriteFn& write);
  bool emit_at(std::size_t i, const WriteFn& write);

  std::array<Item, kMaxFlows> items_;
  std::size_t used_ = 0;
  std::vector<std::span<const std::uint8_t>> parts_;
};

}  // namespace zul::platform::offload
