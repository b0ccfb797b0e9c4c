// Packet view, control and error bodies, and the relay builders over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/protocol/control_packet.h"
#include "engine/protocol/ip_turn.h"
#include "engine/protocol/packet.h"

using namespace wexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buf(data, data + size);
  auto p = packet_new(buf);
  if (!p) return 0;
  // Writing to a volatile keeps the compiler from dropping the accessor calls whose results are
  // otherwise unused.
  volatile unsigned sink = p->version() + p->is_encrypted() + p->is_server() + p->is_extension() +
                           p->initial_ttl() + p->remaining_ttl() + p->source() + p->destination();
  // The hop count is asked for only once the TTL fields have been found acceptable.
  if (p->ttl_acceptable()) sink = sink + p->hop_count();
  auto body = p->payload();
  if (p->protocol() == Protocol::Control) {
    if (auto c = parse_control_packet(p->sub_type(), body)) {
      // The accessors are called only for the kinds that carry their fields, so the kind must be
      // tested first.
      if (c->kind == ControlKind::Ping || c->kind == ControlKind::Pong)
        sink = c->time() + c->epoch();
      if (c->kind == ControlKind::AddrResponse) sink = c->addr_ip() + c->addr_port();
    }
  } else if (p->protocol() == Protocol::Error) {
    (void)error_packet_text(body);
  }
  static std::vector<std::uint8_t> out(kPacketBufLen);
  (void)build_wireguard_copy(*p, out);
  std::vector<std::uint32_t> served;
  // A trailing part of fewer than four bytes is skipped: a 10-byte body gives two addresses, from
  // offsets 0 and 4. memcpy is used because the body need not be aligned.
  for (std::size_t i = 0; i + 4 <= body.size() && served.size() < 9; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, body.data() + i, 4);
    served.push_back(v);
  }
  std::vector<std::uint8_t> wrapped;
  if (auto b = build_broadcast_except(*p, served, wrapped)) {
    // The first payload byte must hold the number of addresses, at most 9 here.
    if (b->payload()[0] != served.size()) __builtin_trap();
  }
  (void)sink;
  return 0;
}
