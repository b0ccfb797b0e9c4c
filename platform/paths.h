// Known folders: where the client keeps its data, caches and temporary files.
#pragma once

#include <filesystem>
#include <optional>

namespace zul::platform {

// The effective user's home folder in the user database, if it has an entry with one.
std::optional<std::filesystem::path> user_database_home();
using HomeLookup = std::optional<std::filesystem::path> (*)();

// The per-user roaming data folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_data_dir();
// $XDG_CACHE_HOME, else ~/.cache; ~ is $HOME, else what `user_home` answers.
std::optional<std::filesystem::path> cache_dir(HomeLookup user_home = user_database_home);
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

}  // namespace zul::platform
