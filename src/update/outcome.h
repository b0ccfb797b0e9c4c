// The installer's outcome: the installer leaves one small file, "update-outcome", in the
// client's data folder when a client started it; the client that runs next (the old version
// after a failure, the new one after a success) takes it, logs it and shows it on the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zul {

inline constexpr const char* kInstallOutcomeFile = "update-outcome";
// The file is a few short lines; anything longer is not the installer's.
inline constexpr std::size_t kInstallOutcomeMax = 4096;
inline constexpr std::size_t kInstallOutcomeMessageMax = 400;

struct InstallOutcome {
  bool installed = false;
  std::string version;
  // The installer's own line: what it did, or the step that failed.
  std::string message;
  bool operator==(const InstallOutcome&) const = default;
};

// "result=installed|failed", "version=V", "message=TEXT", one a line; nullopt without a known
// result. The message is cut to kInstallOutcomeMessageMax bytes of valid UTF-8.
std::optional<InstallOutcome> parse_install_outcome(std::string_view text);

// Reads and removes the folder's outcome file (a link or a non-regular file there is removed
// unread). nullopt when there is none or it cannot be read.
std::optional<InstallOutcome> take_install_outcome(const std::filesystem::path& data_dir);

// What the page shows for a failure: "更新安装失败：" with the installer's line.
std::string install_failure_text(const InstallOutcome& outcome);

}  // namespace zul
