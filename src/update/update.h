// Area update: self-update state, check, download and installer launch.
#pragma once

#include <filesystem>
#include <optional>

#include "src/core/locked.h"
#include "src/core/records.h"

namespace zul {

struct UpdateState {
  std::optional<UpdateInfo> available;
  std::optional<UpdateInfo> downloaded;
  std::optional<std::filesystem::path> installer_path;
  bool downloading = false;
};

struct UpdateStatusSnapshot {
  bool update_available = false;
  std::optional<UpdateInfo> info;
};

UpdateStatusSnapshot update_status_snapshot(const Locked<UpdateState>& state);

}  // namespace zul
