/*
 * Finds the per-user and temporary folders from environment variables, with fixed fallbacks;
 * nothing is created or checked for existence here.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zul::platform {
namespace {

// An empty HOME counts as unset. The lookup runs only then, so HOME wins over the user database.
std::optional<std::filesystem::path> home_dir(HomeLookup user_home) {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return user_home();
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                             HomeLookup user_home) {
  // A relative XDG path is invalid by the base-directory rules and is ignored.
  if (const char* v = std::getenv(variable); v && *v == '/') return std::filesystem::path(v);
  // With HOME=/home/u and ".cache" this gives /home/u/.cache.
  if (auto home = home_dir(user_home)) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_database_home() {
  // getpwuid returns storage that later calls may overwrite, so the folder is copied into a path
  // at once.
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config", user_database_home);
}

std::optional<std::filesystem::path> cache_dir(HomeLookup user_home) {
  return xdg_dir("XDG_CACHE_HOME", ".cache", user_home);
}

std::filesystem::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return std::filesystem::path(t);
  return "/tmp";
}

}  // namespace zul::platform
