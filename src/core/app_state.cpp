/*
 * Builds the path only, creating no folder; an unknown roaming folder becomes an error.
 */
#include "src/core/app_state.h"

#include "config/app_config.h"
#include "platform/paths.h"

namespace zul {

Result<std::filesystem::path> app_data_dir() {
  auto roaming = platform::roaming_data_dir();
  if (!roaming) return fail("无法确定应用数据目录");
  return *roaming / config::kIdentifier;
}

}  // namespace zul
