// The installer launch: checks that the recorded package belongs to the update still available,
// copies it into a sealed memory file, verifies that copy's signature and starts exactly those
// bytes as an installer; the install command then ends the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/installer.h"
#include "src/core/app_handle.h"
#include "src/core/error.h"
#include "src/core/locked.h"
#include "src/core/replies.h"
#include "src/update/update.h"

namespace zul {

struct AppState;

// A package states the version it installs in its signed header, its first two lines:
// "#!/bin/sh" and "QUORVANE_VERSION=" followed by the version.
inline constexpr std::string_view kPackageFirstLine = "#!/bin/sh\n";
inline constexpr std::string_view kPackageVersionKey = "QUORVANE_VERSION=";
inline constexpr std::size_t kPackageVersionMax = 64;

// The version a package's header states; nullopt without a readable header line.
std::optional<std::string> package_version(std::string_view head);

// Why a package of that version is not installed in place of the offer (a version other than the
// offered one, or one not newer than the running client, by the update check's version rule);
// nullopt when it may be.
std::optional<std::string> refuse_package_version(const std::optional<std::string>& version,
                                                  const UpdateInfo& offer,
                                                  std::string_view running);

// The text for a client that the system's package manager installed (its installation holds
// lib/quorvane/system-package): it neither downloads nor runs release packages.
inline constexpr const char* kSystemPackageText =
    "此客户端由系统的软件包管理器安装，请通过软件包管理器更新（例如 sudo apt upgrade）";
bool installed_by_system_package();

// The whole check-and-start sequence; nothing in the state changes, no file is deleted. `refused`
// (when given) tells whether the package was refused for its version (not the offered one, or
// not newer): signed as it is, no retry installs it. A file changed on disk or a failed start
// may go better once the file is right again, so those keep the download.
Status launch_installer(const Locked<UpdateState>& state, platform::InstallerSpawner& spawner,
                        std::uint64_t max_size, bool* refused = nullptr);

// launch_installer, then the exit routine in the background. A package refused for its version
// is removed from the download folder and forgotten, so that refused offers do not pile up there.
CommandResult run_install(const AppHandlePtr& app, AppState& state,
                          platform::InstallerSpawner& spawner);

}  // namespace zul
