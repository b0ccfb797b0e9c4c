// Small files the client keeps: read whole, written so that a crash leaves either the old or the
// new text, never a mix.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/util/expected.h"

namespace zul::platform {

template <class T>
using SysResult = wexo::expected<T, std::error_code>;
using SysStatus = wexo::expected<void, std::error_code>;

// Reads a whole small file; nothing when it does not exist. Anything but a regular file (a FIFO,
// a device) is refused with invalid_argument without waiting on it; a file above max_size with
// file_too_large.
SysResult<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                      std::size_t max_size = 1u << 20);
// The same, following a link in the file's place (a file the user may keep elsewhere).
SysResult<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_size);
// A new temporary file beside it (private to the user), fsync, rename, fsync of the folder.
SysStatus write_file_atomically(const std::filesystem::path& path, std::string_view text);
SysStatus remove_file(const std::filesystem::path& path);
// Removes what interrupted atomic writes left in the folder: "NAME.tmp-PID-RANDOM" regular files
// of the effective user whose writing process no longer runs. Returns how many went.
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder);

}  // namespace zul::platform
