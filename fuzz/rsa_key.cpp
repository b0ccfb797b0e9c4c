// The engine server's public key as it arrives in a handshake response, and the encryption of a
// short session-key message under it when it parses.
#include <cstdint>
#include <vector>

#include "engine/cipher/rsa_cipher.h"

using namespace wexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = rsa_cipher_new(std::span(data, size));
  if (!c) return 0;
  if (c->finger().size() != 44) __builtin_trap();
  std::vector<std::uint8_t> buf(12 + 16 + 32, 0);
  auto p = packet_new(buf);
  (void)p->set_data_len(12 + 16);
  p->write_header(header_start::kSecretHandshakeRequest, kPlaceholderClient, kPlaceholderServer);
  auto r = rsa_encrypt(*c, *p);
  if (r && r->bytes.size() < 12) __builtin_trap();
  return 0;
}
