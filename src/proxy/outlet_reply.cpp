/*
 * Reads the outlets' handshake replies piece by piece, without doing any I/O. The HTTP reader
 * gathers bytes until the blank line that ends the head; the SOCKS5 reader tells its caller how
 * many bytes to bring next and accepts exactly that many.
 */
#include "src/proxy/outlet_reply.h"

#include "src/config/json_text.h"

namespace zul {

std::string hex_byte_list(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  out += "]";
  return out;
}

Result<ConnectReplyReader::Step> ConnectReplyReader::put(std::string_view bytes) {
  if (end_ != std::string::npos) return Step::Complete;
  // The terminator can be split between two reads. Backing up three bytes finds it when the buffer
  // ends in CR LF CR and a lone LF arrives, without searching the whole buffer again.
  std::size_t from = buf_.size() >= 3 ? buf_.size() - 3 : 0;
  buf_.append(bytes);
  end_ = buf_.find("\r\n\r\n", from);
  if (end_ != std::string::npos) return Step::Complete;
  // The limit applies only while no terminator has been found.
  if (buf_.size() > kConnectReplyLimit) return fail("代理出口：HTTP CONNECT 响应超过限制");
  return Step::NeedMore;
}

std::optional<std::string> ConnectReplyReader::refusal() const {
  std::string text = json_text::utf8_lossy(std::string_view(buf_).substr(0, end_ + 4));
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto fields = json_text::split_unicode(line);
  // The second field decides, so the reason text is free; a line with fewer than two fields counts
  // as a refusal.
  if (fields.size() < 2 || fields[1] != "200") return line;
  return std::nullopt;
}

Status check_socks5_method_reply(const std::uint8_t reply[2]) {
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    return fail("代理出口：SOCKS5 认证响应不支持：" + hex_byte_list(reply, 2));
  }
  return {};
}

Status Socks5ReplyReader::put(const std::uint8_t* bytes, std::size_t n) {
  if (n != wanted_ || part_ == Part::Done) return fail("代理出口：SOCKS5 响应长度不符");
  switch (part_) {
    case Part::Head:
      // version, code, reserved, address type
      if (bytes[0] != 0x05 || bytes[1] != 0x00) {
        return fail("代理出口：拒绝 SOCKS5 CONNECT，错误码 0x" +
                    hex_byte_list(&bytes[1], 1).substr(1, 2));
      }
      switch (bytes[3]) {
        case 0x01:
          part_ = Part::Bound;
          wanted_ = 6;
          return {};
        case 0x04:
          part_ = Part::Bound;
          wanted_ = 18;
          return {};
        case 0x03:
          part_ = Part::NameLength;
          wanted_ = 1;
          return {};
        default:
          return fail("代理出口：返回了无效的 SOCKS5 地址类型 " + std::to_string(bytes[3]));
      }
    case Part::NameLength:
      part_ = Part::Bound;
      // The two extra bytes are the port: a name of 9 bytes needs 11 more.
      wanted_ = std::size_t(bytes[0]) + 2;
      return {};
    case Part::Bound:
      part_ = Part::Done;
      wanted_ = 0;
      return {};
    case Part::Done:
      break;
  }
  return {};
}

}  // namespace zul
