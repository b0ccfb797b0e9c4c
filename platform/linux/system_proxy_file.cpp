// The file-backed store of the five proxy values and their backup.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/system_proxy.h"

namespace zul::platform {
namespace {

using Json = nlohmann::ordered_json;

// Reads errno, so it has to run before any cleanup call such as close or unlink that may change
// it.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// Null counts as read and leaves `out` untouched, so a null and a missing key both end as an
// absent value.
bool read_text_field(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_u32_field(const Json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return true;
  if (!v.is_number_unsigned()) return false;
  auto n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool read_field(std::size_t index, const Json& v, ProxySettingsSnapshot& s) {
  switch (index) {
    case 0:
      return read_text_field(v, s.auto_config_url);
    case 1:
      return read_u32_field(v, s.auto_detect);
    case 2:
      return read_u32_field(v, s.proxy_enable);
    case 3:
      return read_text_field(v, s.proxy_server);
    default:
      return read_text_field(v, s.proxy_override);
  }
}

constexpr const char* kKeys[5] = {"autoConfigUrl", "autoDetect", "proxyEnable", "proxyServer",
                                  "proxyOverride"};

// Keeps the current values and their backup as two JSON files in one directory. Each public method
// that touches a file takes the mutex once and then works through read_values, write_values or the
// file helpers, which do not lock. The mutex is not recursive, so a public method must not call
// another one while holding it.
class FileSystemProxy : public SystemProxySettings {
 public:
  FileSystemProxy(std::filesystem::path dir, std::shared_ptr<DesktopProxyHook> hook)
      : dir_(std::move(dir)), hook_(std::move(hook)) {}

  SysResult<ProxySettingsSnapshot> read_internet_settings() override {
    std::lock_guard lock(mutex_);
    return read_values();
  }
  SysStatus write_internet_settings(const ProxySettingsSnapshot& s) override {
    std::lock_guard lock(mutex_);
    return write_values(s);
  }
  // Read, change and write happen under one lock, so no other writer in this process can slip in
  // between. Proxy enable, server and override keep their values, but the file is rebuilt from the
  // snapshot: unknown keys vanish and a field of a wrong type becomes null.
  SysStatus apply_pac_setting(const std::string& url) override {
    std::lock_guard lock(mutex_);
    auto now = read_values();
    if (!now) return wexo::fail(now.error());
    now->auto_config_url = url;
    now->auto_detect = 0;
    return write_values(*now);
  }
  // Hands back the raw text, unparsed; an empty optional means there is no backup file.
  SysResult<std::optional<std::string>> read_proxy_backup() override {
    std::lock_guard lock(mutex_);
    return read_small_file(dir_ / kSystemProxyBackupFile);
  }
  SysStatus write_proxy_backup(const ProxySettingsSnapshot& s) override {
    std::lock_guard lock(mutex_);
    return write_file_atomically(dir_ / kSystemProxyBackupFile, serialize_proxy_snapshot(s));
  }
  SysStatus delete_proxy_backup() override {
    std::lock_guard lock(mutex_);
    return remove_file(dir_ / kSystemProxyBackupFile);
  }
  void notify_settings_changed() override {
    if (!hook_) return;
    ProxySettingsSnapshot now;
    {
      std::lock_guard lock(mutex_);
      auto r = read_values();
      if (!r) return;
      now = std::move(*r);
    }
    // Called after the lock is released, on a copy, so a slow hook does not block other callers
    // and one that calls back into this object does not deadlock.
    hook_->sync(now);
  }

 private:
  // The caller holds mutex_. A missing file is an empty snapshot, while an existing file of zero
  // bytes is not valid JSON and gives an error.
  SysResult<ProxySettingsSnapshot> read_values() {
    auto text = read_small_file(dir_ / kSystemProxyFile);
    if (!text) return wexo::fail(text.error());
    if (!*text) return ProxySettingsSnapshot{};
    // Like a registry value of the wrong type, a field that does not read is absent; a file that
    // is not JSON at all is an error, so nothing is written over it unseen.
    Json j = Json::parse(**text, nullptr, false);
    // The array form that parse_proxy_snapshot takes is refused here.
    if (j.is_discarded() || !j.is_object()) {
      return wexo::fail(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    ProxySettingsSnapshot s;
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = j.find(kKeys[i]);
      if (it == j.end()) continue;
      ProxySettingsSnapshot one;
      if (read_field(i, *it, one)) read_field(i, *it, s);
    }
    return s;
  }
  SysStatus write_values(const ProxySettingsSnapshot& s) {
    return write_file_atomically(dir_ / kSystemProxyFile, serialize_proxy_snapshot(s));
  }

  std::filesystem::path dir_;
  // May be null, then notify_settings_changed does nothing; not reassigned after construction, so
  // it is read without the lock.
  std::shared_ptr<DesktopProxyHook> hook_;
  std::mutex mutex_;  // guards the two files against this process's own concurrent writers
};

}  // namespace

std::string serialize_proxy_snapshot(const ProxySettingsSnapshot& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto num = [](const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["autoConfigUrl"] = text(s.auto_config_url);
  j["autoDetect"] = num(s.auto_detect);
  j["proxyEnable"] = num(s.proxy_enable);
  j["proxyServer"] = text(s.proxy_server);
  j["proxyOverride"] = text(s.proxy_override);
  // Throws if a string is not valid UTF-8; callers build the text before any file is opened, so
  // the old file stays as it was.
  return j.dump();
}

std::optional<ProxySettingsSnapshot> parse_proxy_snapshot(std::string_view text) {
  // A key given twice at the top level makes the record unreadable.
  bool repeated = false;
  std::set<std::string> keys;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a key of the outermost object; repeats inside nested values are not counted.
    if (event == Json::parse_event_t::key && depth == 1) {
      if (!keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || repeated) return std::nullopt;
  ProxySettingsSnapshot s;
  if (j.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = j.find(kKeys[i]);
      if (it != j.end() && !read_field(i, *it, s)) return std::nullopt;
    }
    return s;
  }
  if (j.is_array() && j.size() <= 5) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!read_field(i, j[i], s)) return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

SysResult<std::optional<std::string>> read_small_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return wexo::fail(last_error());
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = last_error();
      ::close(fd);
      return wexo::fail(e);
    }
    if (n == 0) break;
    // The size is tested after each chunk: exactly 1048576 bytes still pass, one more fails.
    out.append(buf, static_cast<std::size_t>(n));
    // These records are a few hundred bytes; anything this large is not one of them.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      return wexo::fail(std::make_error_code(std::errc::file_too_large));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old text or the new, never a part. The replaced file ends up with the temporary one's owner-only
// mode.
SysStatus write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  std::random_device rd;
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  // O_EXCL refuses a name that already exists; that is returned as an error, without a second try.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return wexo::fail(last_error());
  auto bail = [&](std::error_code e) -> SysStatus {
    ::close(fd);
    ::unlink(tmp.c_str());
    return wexo::fail(e);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is turned into an error, as the loop would otherwise spin without
    // progress.
    if (n <= 0) return bail(n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return bail(last_error());
  // Not through bail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    auto e = last_error();
    ::unlink(tmp.c_str());
    return wexo::fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = last_error();
    ::unlink(tmp.c_str());
    return wexo::fail(e);
  }
  // A bare file name has an empty parent, which open would reject. Syncing the directory makes the
  // rename itself durable; its failure is ignored, since the new file is already in place.
  auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

SysStatus remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so deleting twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return wexo::fail(last_error());
  auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::shared_ptr<SystemProxySettings> file_system_proxy(const std::filesystem::path& dir,
                                                       std::shared_ptr<DesktopProxyHook> hook) {
  return std::make_shared<FileSystemProxy>(dir, std::move(hook));
}

std::shared_ptr<SystemProxySettings> default_system_proxy(const std::filesystem::path& dir) {
  return file_system_proxy(dir, gnome_proxy_hook(dir));
}

}  // namespace zul::platform
