// The file-backed store of the five proxy values and their backup.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/linux/proxy_snapshot.h"
#include "platform/system_proxy.h"

namespace zul::platform {
namespace {

using Json = nlohmann::ordered_json;

std::error_code last_error() {
  return {errno, std::system_category()};
}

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
  SysStatus apply_pac_setting(const std::string& url) override {
    std::lock_guard lock(mutex_);
    auto now = read_values();
    if (!now) return wexo::fail(now.error());
    now->auto_config_url = url;
    now->auto_detect = 0;
    return write_values(*now);
  }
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
    hook_->sync(now);
  }

 private:
  SysResult<ProxySettingsSnapshot> read_values() {
    auto text = read_small_file(dir_ / kSystemProxyFile);
    if (!text) return wexo::fail(text.error());
    if (!*text) return ProxySettingsSnapshot{};
    // Like a registry value of the wrong type, a field that does not read is absent; a file that
    // is not JSON at all is an error, so nothing is written over it unseen.
    Json j = Json::parse(**text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return wexo::fail(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return read_present_proxy_fields(j);
  }
  SysStatus write_values(const ProxySettingsSnapshot& s) {
    return write_file_atomically(dir_ / kSystemProxyFile, serialize_proxy_snapshot(s));
  }

  std::filesystem::path dir_;
  std::shared_ptr<DesktopProxyHook> hook_;
  std::mutex mutex_;  // guards the two files against this process's own concurrent writers
};

}  // namespace

namespace {

SysResult<std::optional<std::string>> read_whole_file(const std::filesystem::path& path,
                                                      std::size_t max_size, int flags) {
  // Non-blocking open: a FIFO or a device put in the file's place must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return wexo::fail(last_error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return wexo::fail(std::make_error_code(std::errc::invalid_argument));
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
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_size) {
      ::close(fd);
      return wexo::fail(std::make_error_code(std::errc::file_too_large));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

SysResult<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                      std::size_t max_size) {
  return read_whole_file(path, max_size, O_NOFOLLOW);
}

SysResult<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_size) {
  return read_whole_file(path, max_size, 0);
}

namespace {

// The writer's process id when the name is one write_file_atomically gives its temporary file.
std::optional<pid_t> temporary_file_writer(const std::string& name) {
  auto at = name.rfind(".tmp-");
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view rest(name);
  rest.remove_prefix(at + 5);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size() || dash > 9) {
    return std::nullopt;
  }
  auto digits = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

}  // namespace

std::size_t remove_stale_temporary_files(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    auto pid = temporary_file_writer(name);
    if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
    // A writer that still runs (or a process we may not signal, so not ours) keeps its file.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

SysStatus write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  std::random_device rd;
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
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
    if (n <= 0) return bail(n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return bail(last_error());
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
  auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

SysStatus remove_file(const std::filesystem::path& path) {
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
