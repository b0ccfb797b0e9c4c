// The packet layer depends on no logging library. The few records it writes (a malformed
// encrypted payload) go through this hook, which the engine points at its own logger at start-up.
#pragma once

#include <string_view>

namespace wexo {

enum class CipherLogLevel { Error, Warn, Info };

using CipherLogSink = void (*)(CipherLogLevel level, std::string_view target,
                               std::string_view message);

// Installs the sink (nullptr: records are dropped). Set once before the engine threads start.
void set_cipher_log_sink(CipherLogSink sink);
void cipher_log(CipherLogLevel level, std::string_view target, std::string_view message);

}  // namespace wexo
