#include "engine/protocol/compress.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace wexo {
namespace {

// One LZ4 working table per thread, initialised once; each packet starts a fresh, independent
// block with the cheap reset.
struct Lz4Table {
  LZ4_stream_t stream;
  Lz4Table() { LZ4_initStream(&stream, sizeof(stream)); }
};

// LZ4's own default: on 1,388-byte blocks of prose every faster setting gives up saving in
// step with the time it saves (at 2 a fifth of it, at 8 four fifths; on source code a tenth and
// half), while a try on data that does not compress costs a fraction of a compressible packet
// whatever the setting. Data that does not compress is kept from the compressor by the flows'
// memory instead (CompressFlows), so the packets that do get compressed get the whole saving.
// The block format (all the peer sees) is the same for every setting.
constexpr int kLz4Acceleration = 1;

LZ4_stream_t* lz4_table() {
  thread_local std::unique_ptr<Lz4Table> table = std::make_unique<Lz4Table>();
  return &table->stream;
}

}  // namespace

const char* compressor_debug(Compressor c) {
  return c == Compressor::Lz4 ? "Lz4" : "None";
}

std::string CompressKind::debug() const {
  if (is_lz4()) return "Lz4";
  return "Unknown(" + std::to_string(value) + ")";
}

Result<EnginePacket> compress_packet(const EnginePacket& src, std::span<std::uint8_t> out) {
  auto in = src.payload();
  if (out.size() < kHeaderLen) return fail(Error::invalid_data("data_len invalid"));
  std::size_t bound = std::min<std::size_t>(out.size() - kHeaderLen, INT_MAX);
  if (in.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return fail(Error::other("Lz4 compress input too large"));
  }
  LZ4_stream_t* table = lz4_table();
  LZ4_resetStream_fast(table);
  int n = LZ4_compress_fast_continue(table, reinterpret_cast<const char*>(in.data()),
                                     reinterpret_cast<char*>(out.data() + kHeaderLen),
                                     static_cast<int>(in.size()), static_cast<int>(bound),
                                     kLz4Acceleration);
  if (n <= 0) return fail(Error::other("Lz4 compress output does not fit"));
  auto view = EnginePacket::make(out);
  if (!view) return fail(view.error());
  if (auto st = view->set_data_len(kHeaderLen + static_cast<std::size_t>(n)); !st) {
    return fail(st.error());
  }
  return *view;
}

Result<std::optional<EnginePacket>> compress_data_packet(Compressor c, const EnginePacket& packet,
                                                         std::span<std::uint8_t> work) {
  if (c != Compressor::Lz4 || packet.data_len() < kCompressMinLen) {
    return std::optional<EnginePacket>{};
  }
  auto out = compress_packet(packet, work);
  if (!out) return fail(out.error());
  std::size_t l = out->data_len();
  if (l + kTrailerLen > work.size()) return fail(Error::invalid_data("data_len invalid"));
  if (l + kTrailerLen + kCompressMinSaving >= packet.data_len()) {
    return std::optional<EnginePacket>{};
  }
  (void)out->set_data_len(l + kTrailerLen);
  work[l] = 1;
  work[l + 1] = 0;
  work[l + 2] = 0;
  work[l + 3] = 0;
  out->write_header({kVersion | kFlagExtension, static_cast<std::uint8_t>(Protocol::IpTurn),
                     static_cast<std::uint8_t>(IpTurnProtocol::Ipv4), 0x66},
                    packet.source(), packet.destination());
  return std::optional<EnginePacket>{*out};
}

CompressFlows::Decision CompressFlows::decide(std::span<const std::uint8_t> ip) {
  if (ip.size() < 20) return {true, kSlots};
  const std::uint32_t destination = (std::uint32_t(ip[16]) << 24) | (std::uint32_t(ip[17]) << 16) |
                                    (std::uint32_t(ip[18]) << 8) | ip[19];
  const std::uint8_t protocol = ip[9];
  const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  // Ports only where they stand: TCP or UDP, first fragment, whole IPv4 header.
  const bool first_fragment = ((ip[6] & 0x1F) | ip[7]) == 0;
  std::uint32_t ports = 0;
  if ((protocol == 6 || protocol == 17) && first_fragment && ihl >= 20 && ip.size() >= ihl + 4) {
    ports = (std::uint32_t(ip[ihl]) << 24) | (std::uint32_t(ip[ihl + 1]) << 16) |
            (std::uint32_t(ip[ihl + 2]) << 8) | ip[ihl + 3];
  }
  std::uint32_t h = destination * 0x9E3779B1u;
  h ^= (ports + protocol) * 0x85EBCA77u;
  h ^= h >> 15;
  const std::size_t slot = (h * 0xC2B2AE3Du) >> 24;  // top 8 bits: kSlots = 256
  static_assert(kSlots == 256);
  Flow& f = flows_[slot];
  if (f.destination != destination || f.ports != ports || f.protocol != protocol) {
    f = Flow{destination, ports, protocol, 0, 0};
    return {true, slot};
  }
  if (f.skip > 0) {
    --f.skip;
    return {false, slot};
  }
  return {true, slot};
}

void CompressFlows::record(std::size_t slot, bool compressed) {
  if (slot >= kSlots) return;
  Flow& f = flows_[slot];
  if (compressed) {
    f.misses = 0;
    f.skip = 0;
    return;
  }
  if (f.misses < kMissesToSkip) ++f.misses;
  if (f.misses >= kMissesToSkip) f.skip = kRetryEvery - 1;
}

Result<std::optional<EnginePacket>> compress_data_packet(Compressor c, const EnginePacket& packet,
                                                         std::span<std::uint8_t> work,
                                                         CompressFlows& flows) {
  if (c != Compressor::Lz4 || packet.data_len() < kCompressMinLen) {
    return std::optional<EnginePacket>{};
  }
  const auto d = flows.decide(packet.payload());
  if (!d.try_compress) return std::optional<EnginePacket>{};
  auto r = compress_data_packet(c, packet, work);
  if (r) flows.record(d.slot, r->has_value());
  return r;
}

Result<EnginePacket> lz4_decompress_body(const EnginePacket& packet,
                                         std::span<std::uint8_t> second) {
  if (second.size() < kHeaderLen) return fail(Error::invalid_data("data_len invalid"));
  auto in = packet.payload();
  if (in.empty()) return fail(Error::other("Lz4 decompress empty block"));
  std::size_t bound = std::min<std::size_t>(second.size() - kHeaderLen, INT_MAX);
  int n = LZ4_decompress_safe(
      reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(second.data() + kHeaderLen),
      static_cast<int>(std::min<std::size_t>(in.size(), INT_MAX)), static_cast<int>(bound));
  if (n < 0) {
    return fail(Error::other("Lz4 decompress malformed block or output beyond " +
                             std::to_string(bound) + " bytes"));
  }
  auto view = EnginePacket::make(second);
  if (!view) return fail(view.error());
  if (auto st = view->set_data_len(kHeaderLen + static_cast<std::size_t>(n)); !st) {
    return fail(st.error());
  }
  return *view;
}

Status decode_extension(EnginePacket& packet, std::span<std::uint8_t> second) {
  if (!packet.is_extension()) return {};
  std::size_t len = packet.data_len();
  if (len == kHeaderLen) return fail(Error::other("not extension"));
  auto buf = packet.raw();
  std::uint8_t ext_kind = buf[len - 1];
  if (ext_kind != 0) return fail(Error::other("unknown extension " + std::to_string(ext_kind)));
  if (len - kTrailerLen < kHeaderLen) return fail(Error::invalid_data("data_len invalid"));
  CompressKind kind{buf[len - kTrailerLen]};
  (void)packet.set_data_len(len - kTrailerLen);
  packet.set_extension(false);
  if (!kind.is_lz4()) return fail(Error::other("Unknown decompress " + kind.debug()));
  auto out = lz4_decompress_body(packet, second);
  if (!out) return fail(out.error());
  std::copy_n(buf.begin(), kHeaderLen, second.begin());
  packet = *out;
  return {};
}

}  // namespace wexo
