// TcpFrame: one engine packet on a TCP stream. Frames follow each other directly.
//
//   offset 0  1 byte   marker, always 0
//   offset 1  3 bytes  length of the packet, big-endian (bits 16..23, 8..15, 0..7)
//   offset 4  length   the engine packet, header first
//
// The writer accepts lengths up to 0xFFFFFF; the reader accepts 12 to 65,536 only, so a peer can
// never make us buffer more than one receive buffer, and a packet without a full header never
// reaches the handler. Anything else ends the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "engine/util/error.h"

namespace wexo {

inline constexpr std::size_t kTcpFrameHeaderLen = 4;
inline constexpr std::size_t kTcpFrameMaxWrite = 0xFFFFFF;
inline constexpr std::size_t kTcpFrameMinRead = 12;
inline constexpr std::size_t kTcpFrameMaxRead = 65536;

// The 4 header bytes of a frame carrying `len` bytes; fails "超过了tcp的最大长度传输" beyond
// 0xFFFFFF.
Result<std::array<std::uint8_t, 4>> tcp_frame_header(std::size_t len);

enum class FrameError { BadMarker, BadLength };

// Incremental frame reader: feed it bytes as they arrive. It never touches a socket.
class TcpFrameReader {
 public:
  // Every byte of the input was taken and the frame is not complete yet.
  struct NeedMore {};
  // A whole packet is in packet(); `bytes` of the input were taken (the rest belongs to the
  // next frame).
  struct Consumed {
    std::size_t bytes;
  };
  using PutResult = std::variant<Consumed, NeedMore, FrameError>;

  // Takes bytes from `in` up to the end of the current frame. With a frame complete, packet()
  // holds it until the next put.
  PutResult put(std::span<const std::uint8_t> in);
  std::span<const std::uint8_t> packet() const { return {buf_.data(), len_}; }

 private:
  std::array<std::uint8_t, kTcpFrameHeaderLen> head_{};
  std::size_t head_have_ = 0;
  std::size_t len_ = 0;
  std::size_t have_ = 0;
  bool in_body_ = false;
  bool ready_ = false;
  std::array<std::uint8_t, kTcpFrameMaxRead> buf_{};
};

// Whole frames out of large reads: the socket reads into space(), commit() records how much
// arrived, and next() hands out each whole frame's packet in place (writable, valid until the
// next space()). A frame cut by the end of a read is moved to the front on the next space(), so
// one read of many frames costs one system call and no copy of whole frames.
class TcpFrameBuffer {
 public:
  // Reads are at most this long; the buffer also holds one partial frame in front of them.
  static constexpr std::size_t kReadChunk = 256 * 1024;
  struct NeedMore {};
  using Next = std::variant<std::span<std::uint8_t>, NeedMore, FrameError>;

  TcpFrameBuffer() : buf_(kReadChunk + kTcpFrameHeaderLen + kTcpFrameMaxRead) {}
  // Where the next read goes; never empty.
  std::span<std::uint8_t> space();
  void commit(std::size_t n) { end_ += n; }
  // The next whole frame's packet, NeedMore once the rest is a partial frame, or the error that
  // ends the stream (a bad header is reported as soon as its 4 bytes are in).
  Next next();
  // For a reader that alternates between two buffers: moves what `from` holds past its whole
  // frames (at most one partial frame) to the front of this buffer, and empties `from`. The
  // frames handed out of `from` stay in place until `from`'s next space(); this buffer's own
  // frames must no longer be in use.
  void take_rest(TcpFrameBuffer& from);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // end of the bytes read
};

// Validates a complete 4-byte header: the packet length, or the reason the stream is broken.
std::variant<std::size_t, FrameError> tcp_frame_check_header(std::span<const std::uint8_t, 4> h);

}  // namespace wexo
