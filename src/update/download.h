// The installer download: fetches the available update's package over HTTPS into the private
// download folder, reports progress as "update-download-progress", checks the package's detached
// signature and records the package only when the offer has not changed meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/installer.h"
#include "platform/paths.h"
#include "src/core/app_handle.h"
#include "src/core/error.h"
#include "src/core/replies.h"

namespace zul {

struct AppState;

inline constexpr std::uint64_t kMaxPackageSize = 512ull << 20;

struct DownloadOptions {
  // One limit for each request, from its start until its body has been read.
  std::chrono::milliseconds total_timeout{60000};
  std::uint64_t max_size = kMaxPackageSize;
  // The download folder; by default $XDG_CACHE_HOME (else ~/.cache)/quorvane/zul-updates.
  std::optional<std::filesystem::path> folder;
  // Where ~ is looked up for the default folder when $HOME is unset.
  platform::HomeLookup user_home = platform::user_database_home;
};

CommandResult run_download(const AppHandlePtr& app, AppState& state,
                           const DownloadOptions& options = {});

std::optional<std::filesystem::path> default_update_folder(
    platform::HomeLookup user_home = platform::user_database_home);

// The record of a download lives in memory only, so at start every package in the folder is one
// that nothing will install (refused by the installer, or left by an earlier run): each regular
// file there goes, links are removed without being followed. Answers how many went.
std::size_t remove_stale_packages(const std::filesystem::path& folder);

// The key packages must be signed with: ZUL_UPDATE_PUBLISHER_KEY_FILE when set (a file owned by
// the effective user or root and writable by nobody else), else the compiled-in key.
Result<platform::PublicKey> publisher_key();

// A path shown in a text: invalid UTF-8 as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace zul
