/*
 * Hands log records to one process-wide function pointer, or drops them while it is null.
 */
#include "engine/cipher/cipher_log.h"

#include <atomic>

namespace wexo {
namespace {
std::atomic<CipherLogSink> g_sink{nullptr};
}

void set_cipher_log_sink(CipherLogSink sink) {
  g_sink.store(sink, std::memory_order_release);
}

void cipher_log(CipherLogLevel level, std::string_view target, std::string_view message) {
  // One load serves both test and call.
  if (auto sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

}  // namespace wexo
