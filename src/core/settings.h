// The settings store: "settings.json" in the application data folder, held in memory as a map
// ordered by the keys' bytes, rewritten whole (atomically) on every set.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/error.h"

namespace zul {

using Json = nlohmann::ordered_json;

struct CommandResult;

class SettingsStore {
 public:
  // Loads the file. Missing, empty or unparsable files give an empty map (an unparsable one is
  // first kept as a dated copy beside it); only a file that exists but cannot be read fails.
  static Result<SettingsStore> load(const std::filesystem::path& path);

  std::optional<Json> get(const std::string& key) const;
  std::optional<std::string> get_string(const std::string& key) const;
  // Writes the file with the new value, then holds it in memory; when the write fails neither
  // changes.
  Status set(const std::string& key, Json value);

  const std::filesystem::path& path() const { return shared_->path; }
  // Every key and value, as the file holds them.
  std::map<std::string, Json> snapshot() const;
  // Keys given twice in the object stored under key, as the file held it at load (none once the
  // key has been set since).
  std::vector<std::string> repeated_keys(const std::string& key) const;

 private:
  struct Shared {
    std::filesystem::path path;
    mutable std::shared_mutex map_mutex;  // guards map
    std::map<std::string, Json> map;
    std::map<std::string, std::vector<std::string>> repeated;  // guarded by map_mutex
    std::mutex write_mutex;  // serialises copy-and-write so the later snapshot always wins
  };
  explicit SettingsStore(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The map a non-empty file's text holds; nullopt when the text is not a JSON object, or nests
// too deeply to copy safely. With `repeated`, the keys given twice inside each top-level object
// value are noted there by that value's key.
std::optional<std::map<std::string, Json>> parse_settings_text(
    std::string_view text, std::map<std::string, std::vector<std::string>>* repeated = nullptr);

// The file's text for a map: pretty JSON, two-space indent, keys in byte order, no final newline.
std::string serialize_settings(const std::map<std::string, Json>& map);

// Bounds of what the file may hold, counted in the file's own (indented) form: a deeply nested
// value grows many times over when indented, and every later set rewrites the whole file.
inline constexpr std::size_t kMaxSettingsValueText = 1u << 20;
inline constexpr std::size_t kMaxSettingsFileText = 4u << 20;
// The bytes a value takes in the file at the given nesting depth (a top-level value: 1), counted
// without writing it out; stops counting once past `limit` and returns a number above it.
std::size_t settings_text_size(const Json& value, std::size_t depth, std::size_t limit);

// The IPC body of store_set.
CommandResult store_set(SettingsStore& store, const std::string& key, Json value);

// Native reading rules of the keys the client itself reads.
bool close_to_tray_enabled(const SettingsStore& store);      // "closeBehavior"
bool tray_notification_enabled(const SettingsStore& store);  // "trayNotificationEnabled"
bool http_server_enabled(const SettingsStore& store);        // "httpServerEnabled"
bool silent_start_enabled(const SettingsStore& store);       // "silentStartEnabled"

}  // namespace zul
