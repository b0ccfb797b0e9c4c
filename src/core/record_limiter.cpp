/*
 * Keeps one limiter for the whole process, built on the first call.
 */
#include "src/core/record_limiter.h"

namespace zul::log {

RecordLimiter& outside_records() {
  static RecordLimiter limiter;
  return limiter;
}

}  // namespace zul::log
