// The local proxy's request-head reader and parsers on arbitrary bytes: the input is cut into
// reads at a position its first byte chooses, then every complete head is parsed, and so is the
// whole input as an authority.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/proxy/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = size > 0 ? static_cast<std::uint8_t>(in[0]) % 64 + 1 : 1;
  zul::HeadReader reader(zul::kPacHeadLimit);
  for (std::size_t i = 0; i < in.size(); i += cut) {
    auto step = reader.put(in.substr(i, cut));
    if (!step) break;
    if (*step == zul::HeadReader::Step::Complete) {
      if (reader.head().size() + reader.rest().size() != reader.bytes().size()) __builtin_trap();
      auto r = zul::parse_http_proxy_request(reader.head());
      if (r) {
        // A parsed target never carries a byte that could end a line of the outlet request.
        for (char c : r->target) {
          if (c == '\r' || c == '\n' || c == ' ' || c == '\0') __builtin_trap();
        }
        auto again = zul::parse_authority(r->target, 1);
        if (!again || *again != r->target) __builtin_trap();
      }
      break;
    }
  }
  (void)zul::parse_authority(in, 443);
  (void)zul::parse_ipv6_literal(in);
  return 0;
}
