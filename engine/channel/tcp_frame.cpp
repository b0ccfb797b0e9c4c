/*
 * Builds and checks frame headers and cuts a byte stream into packets in two ways. TcpFrameReader
 * copies input into its own storage, one frame at a time over as many calls as that takes;
 * TcpFrameBuffer lets the socket read into its storage and returns spans of it. Both use
 * tcp_frame_check_header, so they refuse the same headers. The buffer's cycle is space(), a read,
 * commit(), then next() until NeedMore.
 */
#include "engine/channel/tcp_frame.h"

#include <algorithm>
#include <cstring>

namespace wexo {

Result<std::array<std::uint8_t, 4>> tcp_frame_header(std::size_t len) {
  if (len > kTcpFrameMaxWrite) return fail(Error::other("超过了tcp的最大长度传输"));
  return std::array<std::uint8_t, 4>{0, static_cast<std::uint8_t>(len >> 16),
                                     static_cast<std::uint8_t>(len >> 8),
                                     static_cast<std::uint8_t>(len)};
}

std::variant<std::size_t, FrameError> tcp_frame_check_header(std::span<const std::uint8_t, 4> h) {
  if (h[0] != 0) return FrameError::BadMarker;
  // Bytes 0, 1, 0, 0 give 1 << 16 = 65536, the longest packet accepted; 0, 1, 0, 1 give 65537 and
  // BadLength.
  std::size_t len = (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
  if (len < kTcpFrameMinRead || len > kTcpFrameMaxRead) return FrameError::BadLength;
  return len;
}

TcpFrameReader::PutResult TcpFrameReader::put(std::span<const std::uint8_t> in) {
  if (ready_) {
    ready_ = false;
    in_body_ = false;
    head_have_ = 0;
    have_ = 0;
    len_ = 0;
  }
  std::size_t used = 0;
  if (!in_body_) {
    std::size_t take = std::min(kTcpFrameHeaderLen - head_have_, in.size());
    std::memcpy(head_.data() + head_have_, in.data(), take);
    head_have_ += take;
    used += take;
    if (head_have_ < kTcpFrameHeaderLen) return NeedMore{};
    auto checked = tcp_frame_check_header(std::span<const std::uint8_t, 4>(head_));
    // head_have_ stays at 4 after a refusal, so a further put takes nothing and returns the same
    // error.
    if (auto* err = std::get_if<FrameError>(&checked)) return *err;
    len_ = std::get<std::size_t>(checked);
    in_body_ = true;
  }
  // With 20 bytes in and a 12-byte packet, 4 go to the header and 12 here; Consumed{16} leaves 4
  // for the caller to pass again.
  std::size_t take = std::min(len_ - have_, in.size() - used);
  std::memcpy(buf_.data() + have_, in.data() + used, take);
  have_ += take;
  used += take;
  if (have_ < len_) return NeedMore{};
  ready_ = true;
  return Consumed{used};
}

std::span<std::uint8_t> TcpFrameBuffer::space() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ != 0) {
    // The partial frame may overlap its new place, hence memmove.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // What is left is less than one whole frame, so at least kReadChunk bytes are free.
  return std::span<std::uint8_t>(buf_).subspan(end_, std::min(kReadChunk, buf_.size() - end_));
}

void TcpFrameBuffer::take_rest(TcpFrameBuffer& from) {
  start_ = 0;
  end_ = from.end_ - from.start_;
  std::memcpy(buf_.data(), from.buf_.data() + from.start_, end_);
  from.start_ = from.end_ = 0;
}

TcpFrameBuffer::Next TcpFrameBuffer::next() {
  const std::size_t have = end_ - start_;
  if (have < kTcpFrameHeaderLen) return NeedMore{};
  auto checked = tcp_frame_check_header(std::span<const std::uint8_t, 4>(buf_.data() + start_, 4));
  if (auto* err = std::get_if<FrameError>(&checked)) return *err;
  const std::size_t len = std::get<std::size_t>(checked);
  // start_ has not moved, so the next call checks this header again with more bytes behind it.
  if (have < kTcpFrameHeaderLen + len) return NeedMore{};
  std::span<std::uint8_t> packet(buf_.data() + start_ + kTcpFrameHeaderLen, len);
  start_ += kTcpFrameHeaderLen + len;
  return packet;
}

}  // namespace wexo
