// DNS answer reader: any datagram is parsed without reading out of bounds; TXT data of every
// record is split into its strings.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/core/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = wexo::dns::parse_message(std::span(data, size));
  if (!m) return 0;
  for (const auto& r : m->answers) (void)wexo::dns::txt_strings(r.data);
  (void)wexo::dns::rcode_name(m->rcode());
  return 0;
}
