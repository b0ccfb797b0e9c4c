// Area update: self-update state, version rule, check, download and installer launch.
//
// The update state and the version rule. The state lives in memory only: empty at every start,
// filled by the check, worked from by the download and the launch, never written anywhere.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"
#include "src/core/locked.h"
#include "src/core/records.h"
#include "src/update/outcome.h"

namespace zul {

// The platform the update check asks for.
inline constexpr const char* kUpdatePlatform = "linux";

// One lock guards all five fields together.
//  - downloaded_update, downloaded_installer_path and downloaded_installer_signature are set
//    together, only by a finished download, and cleared together by clear_downloaded_update;
//  - when set, downloaded_update equals available_update as it stood at that moment;
//  - while download_in_progress is true, the download record is empty.
struct UpdateState {
  std::optional<UpdateInfo> available_update;
  std::optional<UpdateInfo> downloaded_update;
  std::optional<std::filesystem::path> downloaded_installer_path;
  bool download_in_progress = false;
  // The package's detached signature (64 raw bytes), checked again at launch.
  std::optional<std::string> downloaded_installer_signature;
  // What the installer of the last update reported, taken from the data folder at start.
  std::optional<InstallOutcome> install_outcome;
};

struct UpdateStatusSnapshot {
  bool update_available = false;
  std::optional<UpdateInfo> info;
  std::optional<InstallOutcome> install_outcome;
};

UpdateStatusSnapshot update_status_snapshot(const Locked<UpdateState>& state);

// Called with the state's lock held (inside Locked::with). Deletes no file.
void clear_downloaded_update(UpdateState& state);

// The outcome of a successful update check, applied under the lock.
void apply_check_outcome(UpdateState& state, const std::optional<UpdateInfo>& newer);

struct ParsedVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<std::string> label;  // ASCII letters, lower case
  std::uint32_t label_number = 0;
  bool operator==(const ParsedVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-label[.N]]", whole text, no trimming; anything else reads as 0.0.0.
ParsedVersion parse_version(std::string_view text);
// Only "alpha" and "beta" rank against each other; other different labels compare equal.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Download start, under the lock: the target (a copy of available_update) with the flag set and
// the download record cleared, or the refusal text with nothing changed.
Result<UpdateInfo> begin_download(UpdateState& state);
// Download end, under the lock: clears the flag; records the package only when available_update
// still equals the target, and answers whether it did.
bool finish_download(UpdateState& state, const UpdateInfo& target,
                     const std::optional<std::filesystem::path>& path,
                     const std::optional<std::string>& signature);

// received / total as a whole percent, halves away from zero, clamped to 0..100 (total > 0).
int progress_percent(std::uint64_t received, std::uint64_t total);

}  // namespace zul
