// Payload compression of data packets: an LZ4 block of the payload followed by a 4-byte
// extension trailer, flagged by 0x20 in header byte 0.
//
// Compressed data packet: header (12) | LZ4 block of the whole IPv4 packet | trailer (4)
// Trailer, the last 4 bytes of the decrypted payload:
//   byte 0  compression kind: 1 = LZ4, anything else unknown
//   byte 1  written 0, not read
//   byte 2  written 0, not read
//   byte 3  extension kind: 0 = compression, anything else an unknown extension
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/protocol/packet.h"
#include "engine/util/error.h"

namespace wexo {

enum class Compressor : std::uint8_t { Lz4 = 0, None = 1 };
const char* compressor_debug(Compressor c);  // "Lz4", "None"

struct CompressKind {
  std::uint8_t value;
  bool is_lz4() const { return value == 1; }
  std::string debug() const;  // "Lz4", or "Unknown(<value>)"
};

inline constexpr std::size_t kCompressMinLen = 128;  // data_len below this is never compressed
inline constexpr std::size_t kCompressMinSaving = 16;
inline constexpr std::size_t kTrailerLen = 4;

// LZ4 block of src's payload into bytes 12.. of out (bound: out.size() - 12). Returns out's view
// with data_len = 12 + compressed size; out's header bytes are not written. Fails
// "Lz4 compress {}" or "data_len invalid".
Result<EnginePacket> compress_packet(const EnginePacket& src, std::span<std::uint8_t> out);

// The sending side's whole rule: with Lz4 and data_len >= 128, compress into work, append the
// trailer and keep the result only when it is more than 16 bytes shorter. Returns the compressed
// packet (header 22 04 04 66 with packet's addresses) or nothing when packet goes out as it is.
Result<std::optional<EnginePacket>> compress_data_packet(Compressor c, const EnginePacket& packet,
                                                         std::span<std::uint8_t> work);

// What the sending thread remembers of its recent flows (destination, IP protocol and, for TCP
// and UDP, the ports): a flow whose last packets did not compress (already compressed or
// encrypted data, most of what a tunnel carries) is not tried on every packet, only on every
// kRetryEvery-th one, so that a flow that turns compressible is compressed again soon. Only the
// sender decides what to try: every packet on the wire is as valid as without this memory.
// Fixed size, no allocation; flows that share a slot take it from each other, which at worst
// means trying every packet. One per sending thread, not shared.
class CompressFlows {
 public:
  static constexpr std::size_t kSlots = 256;
  // Consecutive packets of a flow that did not compress before the flow is skipped.
  static constexpr std::uint8_t kMissesToSkip = 4;
  // While skipped, one packet in this many is tried anyway.
  static constexpr std::uint16_t kRetryEvery = 64;

  // Whether the IPv4 packet `ip` is worth a try; when it is, the caller reports the outcome to
  // the slot it names (kSlots for a packet too short to key, which nothing remembers).
  struct Decision {
    bool try_compress;
    std::size_t slot;
  };
  Decision decide(std::span<const std::uint8_t> ip);
  void record(std::size_t slot, bool compressed);

 private:
  struct Flow {
    std::uint32_t destination = 0;
    std::uint32_t ports = 0;  // source port << 16 | destination port; 0 without ports
    std::uint8_t protocol = 0;
    std::uint8_t misses = 0;  // consecutive packets that did not compress, saturating
    std::uint16_t skip = 0;   // packets still to pass untried
  };
  std::array<Flow, kSlots> flows_{};
};

// compress_data_packet for a sending thread with its flow memory: packets of flows that lately
// did not compress go out uncompressed without a try, now and then tried again.
Result<std::optional<EnginePacket>> compress_data_packet(Compressor c, const EnginePacket& packet,
                                                         std::span<std::uint8_t> work,
                                                         CompressFlows& flows);

// Undoes the extension of a decrypted packet. Flag 0x20 clear: nothing happens. Otherwise the
// trailer is dropped and, for LZ4, packet becomes the view over `second` holding the
// decompressed payload behind the received header (without 0x20). Fails "not extension",
// "unknown extension {}", "data_len invalid", "Unknown decompress {}", "Lz4 decompress {}".
Status decode_extension(EnginePacket& packet, std::span<std::uint8_t> second);

// LZ4 block in packet's payload (trailer already removed) into bytes 12.. of second; the
// decompressed payload may take at most second.size() - 12 bytes.
Result<EnginePacket> lz4_decompress_body(const EnginePacket& packet,
                                         std::span<std::uint8_t> second);

}  // namespace wexo
