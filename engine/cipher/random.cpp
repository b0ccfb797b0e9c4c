#include "engine/cipher/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

namespace wexo {
namespace {

struct ThreadPool {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = bytes.size();
  ~ThreadPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

bool thread_random_bytes(std::span<std::uint8_t> out) {
  thread_local ThreadPool pool;
  if (out.size() > pool.bytes.size()) return secure_random_bytes(out);
  if (pool.bytes.size() - pool.used < out.size()) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) return false;
    pool.used = 0;
  }
  std::copy_n(pool.bytes.begin() + pool.used, out.size(), out.begin());
  // Handed-out bytes are wiped so they cannot be handed out twice or read back later. A plain
  // store does it: the pool outlives this call, so the compiler cannot drop it as dead, and a
  // call into the library for four bytes would cost more than the copy.
  std::fill_n(pool.bytes.begin() + pool.used, out.size(), std::uint8_t{0});
  pool.used += out.size();
  return true;
}

bool secure_random_bytes(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace wexo
