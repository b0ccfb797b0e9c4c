/*
 * Returns the header's protocol version constant through an ordinary linked function.
 */
#include "engine/util/version.h"

namespace wexo {
const char* engine_protocol_version() {
  return kEngineProtocolVersion;
}
}  // namespace wexo
