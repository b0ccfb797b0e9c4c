// Decryption of received packets for every model with and without finger: the first byte picks
// the cipher, the rest is the packet. A failed decryption must leave the packet unchanged, and a
// packet this end encrypts must decrypt back.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/cipher/cipher.h"

using namespace wexo;

namespace {
const std::vector<Cipher>& ciphers() {
  static const std::vector<Cipher> all = [] {
    std::vector<Cipher> v;
    const CipherModel models[] = {CipherModel::AesGcm, CipherModel::Chacha20Poly1305,
                                  CipherModel::Chacha20, CipherModel::Xor, CipherModel::None};
    for (auto m : models) {
      for (bool finger : {false, true}) {
        if (m == CipherModel::Xor && finger) continue;
        auto c = cipher_new_password(m, std::string(finger ? "1234567" : "password"),
                                     finger ? std::optional<std::string>("token") : std::nullopt);
        v.push_back(*c);
      }
    }
    std::array<std::uint8_t, 32> key{};
    v.push_back(cipher_new_server_key(key, "token"));
    return v;
  }();
  return all;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + kHeaderLen || size > 1 + 70000) return 0;
  const Cipher& c = ciphers()[data[0] % ciphers().size()];
  const std::size_t n = size - 1;
  std::vector<std::uint8_t> buf(data + 1, data + size);
  buf.resize(n + kSendRoom);
  auto p = packet_new(buf);
  (void)p->set_data_len(n);
  std::vector<std::uint8_t> before(buf.begin(), buf.begin() + n);
  if (!decrypt_ipv4(c, *p)) {
    if (p->data_len() != n || std::memcmp(buf.data(), before.data(), n) != 0) __builtin_trap();
  }

  if (n > 65535 - kSendRoom) return 0;
  std::vector<std::uint8_t> plain(data + 1, data + size);
  plain[0] &= static_cast<std::uint8_t>(~kFlagEncrypted);
  plain.resize(n + kSendRoom);
  auto q = packet_new(plain);
  (void)q->set_data_len(n);
  std::vector<std::uint8_t> original(plain.begin(), plain.begin() + n);
  if (!encrypt_ipv4(c, *q)) return 0;
  if (!decrypt_ipv4(c, *q) || q->data_len() != n ||
      std::memcmp(plain.data(), original.data(), n) != 0) {
    __builtin_trap();
  }
  return 0;
}
