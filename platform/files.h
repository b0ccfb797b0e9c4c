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

// Reads a whole small file; nothing when it does not exist.
SysResult<std::optional<std::string>> read_small_file(const std::filesystem::path& path);
// A new temporary file beside it (private to the user), fsync, rename, fsync of the folder.
SysStatus write_file_atomically(const std::filesystem::path& path, std::string_view text);
SysStatus remove_file(const std::filesystem::path& path);

}  // namespace zul::platform
