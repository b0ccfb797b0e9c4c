/*
 * Loads a JSON settings file into a shared in-memory map and answers reads from it. load fills the
 * shared state before any store is handed out, so it takes no lock; afterwards readers take
 * map_mutex shared. set holds write_mutex over its copy, file bound check, file write and map
 * update, and takes map_mutex exclusively just for the last step, so reads go on during disk work.
 * The flag readers at the end go through get and fall back to a default when a key is missing or
 * has the wrong type.
 */
#include "src/core/settings.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "src/core/log.h"
#include "src/core/replies.h"

namespace zul {
namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

constexpr std::size_t kMaxSettingsFileRead = 512u << 20;

// Keeps a copy of a settings file that does not parse, so the user's values are not lost when
// the first set replaces it.
void keep_unparsable_copy(const std::filesystem::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The += extends the file name itself, so settings.json becomes settings.json.unreadable- plus
  // the stamp, in the same folder. The stamp counts whole seconds; a second copy within one second
  // replaces the first.
  auto copy = path;
  copy += std::string(".unreadable-") + stamp;
  std::error_code ec;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  auto logger = log::target(log::kRoot);
  if (ec) {
    logger->warn("设置文件无法解析，保存副本失败：{}：{}", copy.string(), ec.message());
  } else {
    logger->warn("设置文件无法解析，已按空设置启动；原文件已保存为 {}", copy.string());
  }
}

Status write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  if (auto written = platform::write_file_atomically(path, text); !written)
    return fail(
        Error(written.error().message()).context("设置：无法写入设置文件 " + path.string()));
  return {};
}

}  // namespace

Result<SettingsStore> SettingsStore::load(const std::filesystem::path& path) {
  auto shared = std::make_shared<Shared>();
  shared->path = path;
  // Read without waiting on it: a FIFO in the file's place fails the load instead of hanging the
  // start. Files written before sizes were bounded may be large; they still load.
  auto read = platform::read_regular_file(path, kMaxSettingsFileRead);
  if (!read) {
    const auto& e = read.error();
    std::string why =
        e == std::errc::invalid_argument
            ? std::string(std::filesystem::is_directory(path) ? os_error(EISDIR) : "不是普通文件")
            : e.message();
    return fail(Error(why).context("设置：无法读取设置文件 " + path.string()));
  }
  if (!*read) return SettingsStore(std::move(shared));
  std::string bytes = std::move(**read);
  if (bytes.empty()) return SettingsStore(std::move(shared));

  // The parser fills repeated only after the text has passed its checks, so the failure branch
  // returns a store whose map and repeated are both still empty.
  auto map = parse_settings_text(bytes, &shared->repeated);
  if (!map) {
    keep_unparsable_copy(path);
    return SettingsStore(std::move(shared));
  }
  shared->map = std::move(*map);
  return SettingsStore(std::move(shared));
}

std::optional<Json> SettingsStore::get(const std::string& key) const {
  std::shared_lock lock(shared_->map_mutex);
  auto it = shared_->map.find(key);
  if (it == shared_->map.end()) return std::nullopt;
  // Returned by copy, so the caller's value stays valid after the lock is released and a later set
  // replaces the entry.
  return it->second;
}

std::optional<std::string> SettingsStore::get_string(const std::string& key) const {
  auto v = get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::vector<std::string> SettingsStore::repeated_keys(const std::string& key) const {
  std::shared_lock lock(shared_->map_mutex);
  auto it = shared_->repeated.find(key);
  return it == shared_->repeated.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, Json> SettingsStore::snapshot() const {
  std::shared_lock lock(shared_->map_mutex);
  return shared_->map;
}

Status SettingsStore::set(const std::string& key, Json value) {
  // Memory follows the file: the new value is applied only once the file holds it, so a failed
  // write leaves both at the old value (and a restart finds what store_get returned).
  if (settings_text_size(value, 1, kMaxSettingsValueText) > kMaxSettingsValueText) {
    return fail("设置：值过大，写入设置文件后将超过 " + std::to_string(kMaxSettingsValueText) +
                " 字节");
  }
  // Held until return: two sets at once would otherwise start from the same snapshot, and the
  // later write would drop the earlier key. snapshot locks map_mutex itself, so the order is
  // write_mutex first, map_mutex second.
  std::lock_guard write(shared_->write_mutex);
  auto copy = snapshot();
  copy[key] = value;
  std::size_t total = 2;
  for (const auto& [k, v] : copy) {
    // Each value is counted against what is left of the file bound, so counting a huge one stops
    // early and still pushes total over. The min keeps the unsigned subtraction from wrapping.
    total += settings_text_size(Json(k), 1, kMaxSettingsFileText) + 4 +
             settings_text_size(v, 1, kMaxSettingsFileText - std::min(total, kMaxSettingsFileText));
    if (total > kMaxSettingsFileText) {
      return fail("设置：设置文件将超过 " + std::to_string(kMaxSettingsFileText) + " 字节");
    }
  }
  const auto& path = shared_->path;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(
          Error(ec.message()).context("设置：无法创建设置目录 " + path.parent_path().string()));
    }
  }
  std::string text;
  try {
    // dump runs in strict mode and throws on a string that is not valid UTF-8; the catch makes
    // that a failed set while file and map are untouched.
    text = serialize_settings(copy);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("设置：无法序列化设置"));
  }
  if (auto written = write_file_atomically(path, text); !written) return written;
  std::unique_lock lock(shared_->map_mutex);
  shared_->map[key] = std::move(value);
  // The note described the text read at load, which this write has replaced.
  shared_->repeated.erase(key);
  return {};
}

CommandResult store_set(SettingsStore& store, const std::string& key, Json value) {
  auto r = store.set(key, std::move(value));
  if (r) return CommandResult::ok();
  return CommandResult::failure("设置：保存 " + key + " 失败：" + r.error().message());
}

// Anything but a string counts as unset and gives true. A string must equal "tray" exactly, so
// "exit" gives false while the number 1 gives true.
bool close_to_tray_enabled(const SettingsStore& store) {
  auto v = store.get("closeBehavior");
  if (!v || !v->is_string()) return true;
  return v->get<std::string>() == "tray";
}

// False just for a stored boolean false; a missing key or the string "false" reads as true.
bool tray_notification_enabled(const SettingsStore& store) {
  auto v = store.get("trayNotificationEnabled");
  return !(v && v->is_boolean()) || v->get<bool>();
}

bool http_server_enabled(const SettingsStore& store) {
  auto v = store.get("httpServerEnabled");
  return !(v && v->is_boolean() && !v->get<bool>());
}

// The opposite default: a missing key or the number 1 reads as false.
bool silent_start_enabled(const SettingsStore& store) {
  auto v = store.get("silentStartEnabled");
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace zul
