// How a downloaded installer package is named: its kind from the Content-Type, its name from the
// Content-Disposition or the download address, and the version in front. Every name that leaves
// here is one path component (no '/' or NUL), so it can only be opened inside the download folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/records.h"

namespace zul {

// The one package kind on Linux: a self-installing POSIX shell script.
enum class InstallerKind { Run };

inline constexpr const char* kInstallerExtension = "run";

// The first value of each header, as received (bytes).
struct PackageHeaders {
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
};

std::optional<InstallerKind> installer_kind(const std::optional<std::string>& content_type);

// Trims, replaces control characters and the nine characters " * / : < > ? \ | by '_', strips
// dots and blanks from both ends; reserved device names get a leading '_'. Empty: the fallback.
std::string sanitize_file_name(std::string_view text, std::string_view fallback);

// The package's file name ("version-name"), without the folder.
std::string installer_file_name(const UpdateInfo& target, const PackageHeaders& headers);
// The package's path in the download folder.
std::filesystem::path installer_file_path(const std::filesystem::path& folder,
                                          const UpdateInfo& target, const PackageHeaders& headers);

}  // namespace zul
