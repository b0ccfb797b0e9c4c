// Self-update state.
#pragma once

#include <filesystem>
#include <optional>

#include "src/locked.h"
#include "src/records.h"

namespace zul {

struct UpdateState {
  std::optional<UpdateInfo> available;
  std::optional<UpdateInfo> downloaded;
  std::optional<std::filesystem::path> installer_path;
  bool downloading = false;
};

// A copy detached from the lock: info is held by value, so a reader keeps no reference into the
// shared state after the call returns.
struct UpdateStatusSnapshot {
  bool update_available = false;
  std::optional<UpdateInfo> info;
};

UpdateStatusSnapshot update_status_snapshot(const Locked<UpdateState>& state);

}  // namespace zul
