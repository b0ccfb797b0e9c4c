// The outlets' replies on arbitrary bytes. The first byte chooses the read size; the input is
// fed to the HTTP CONNECT reply reader in reads of that size, and to the SOCKS5 readers (method
// reply, then the CONNECT reply a part at a time).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/proxy/outlet_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = size > 0 ? data[0] % 64 + 1 : 1;
  zul::ConnectReplyReader http;
  for (std::size_t i = 0; i < in.size(); i += cut) {
    auto step = http.put(in.substr(i, cut));
    if (!step) break;
    if (*step == zul::ConnectReplyReader::Step::Complete) {
      (void)http.refusal();
      if (http.early().size() > in.size()) __builtin_trap();
      break;
    }
  }

  if (size < 2) return 0;
  if (!zul::check_socks5_method_reply(data)) return 0;
  zul::Socks5ReplyReader socks;
  std::size_t at = 2;
  while (socks.wanted() != 0) {
    const std::size_t n = socks.wanted();
    if (n > 257 || at + n > size) return 0;  // a bound address is at most 255 + 2 bytes
    if (!socks.put(data + at, n)) return 0;
    at += n;
  }
  if (socks.part() != zul::Socks5ReplyReader::Part::Done) __builtin_trap();
  return 0;
}
