// IPv4 and ICMP views with their checksums over arbitrary bytes.
#include <cstdint>
#include <vector>

#include "engine/packet/checksum.h"
#include "engine/packet/icmp.h"
#include "engine/packet/ipv4.h"

using namespace wexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The setters below write through the view, and libFuzzer's input must stay unmodified, hence
  // the copy.
  std::vector<std::uint8_t> buf(data, data + size);
  auto ip = ipv4_view_parse(buf);
  if (!ip) return 0;
  (void)ip_protocol_is_known(ipv4_protocol(*ip));
  // Saved first, or the swap would leave the destination in both fields.
  std::uint32_t src = ip->source();
  ipv4_set_source(*ip, ipv4_destination(*ip));
  ipv4_set_destination(*ip, src);
  ipv4_update_checksum(*ip);
  // Summing a header together with its own correct checksum gives 0.
  if (internet_checksum(std::span(buf).first(ip->header_len())) != 0) __builtin_trap();
  if (auto icmp = icmp_view(ipv4_payload(*ip))) {
    (void)icmp_kind_is_known(icmp_kind(*icmp));
    icmp->set_type(0);
    icmp_update_checksum(*icmp);
    if (internet_checksum(icmp->bytes()) != 0) __builtin_trap();
  }
  return 0;
}
