#include "src/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "engine/util/log.h"
#include "platform/paths.h"

namespace zul::log {
namespace {

// Opens a log folder for the file sink: it must belong to the user and be writable by no one
// else, for another user who made it first could swap in what the client then writes to. The
// descriptor pins the folder: renaming or replacing it later redirects nothing. -1 and `why`
// when it is unusable.
int open_log_dir(const std::filesystem::path& dir, std::string& why) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    why = "目录不属于当前用户";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "目录可被其他用户写入";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Opens a log file in the folder for appending, readable by the user alone (a log holds peers'
// names and addresses); an older file that others could read is narrowed. Never through a link,
// and only the user's own regular file: anything else in its place is not written or narrowed.
std::FILE* open_private(int dir_fd, const char* name) {
  // Non-blocking: a FIFO in its place must not hang the start.
  int fd = ::openat(dir_fd, name,
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) ::close(fd);
  return f;
}

// Every sink sees the record's text escaped and bounded.
class SafeTextSink final : public spdlog::sinks::sink {
 public:
  explicit SafeTextSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}
  void log(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string safe = safe_record_text(text);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(safe.data(), safe.size());
    inner_->log(copy);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    inner_->set_formatter(std::move(f));
  }

 private:
  spdlog::sink_ptr inner_;
};

// Standard output for records that have a floor of their own there (the engine's, GLib's): the
// same terminal sink, reached only from `floor` up; the file sinks still take everything.
class FloorSink final : public spdlog::sinks::sink {
 public:
  FloorSink(spdlog::sink_ptr inner, spdlog::level::level_enum floor)
      : inner_(std::move(inner)), floor_(floor) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level >= floor_ && inner_->should_log(msg.level)) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  // The pattern is the inner sink's own.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  spdlog::sink_ptr inner_;
  spdlog::level::level_enum floor_;
};

// Loggers named so carry GLib's and GTK's own messages (routed in src/shell/run.cpp).
constexpr std::string_view kToolkitPrefix = "glib";

// A file sink that shifts the older files (client.log.1 to client.log.2, ...; the oldest of
// kLogFiles is dropped), moves the full file to client.log.1 and starts an empty one before a
// record would take it past the size limit: a burst of records then leaves what came before it
// in the older files.
class ResettingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ResettingFileSink(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {
    open();
  }
  ~ResettingFileSink() override {
    if (file_) std::fclose(file_);
    ::close(dir_fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ + formatted.size() > kLogFileLimit) {
      if (file_) std::fclose(file_);
      file_ = nullptr;
      for (int i = kLogFiles - 1; i >= 1; --i) {
        const std::string from = i == 1 ? name_ : name_ + "." + std::to_string(i - 1);
        const std::string to = name_ + "." + std::to_string(i);
        if (::renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) != 0 && i == 1) {
          ::unlinkat(dir_fd_, from.c_str(), 0);
        }
      }
      open();
    }
    if (!file_) return;
    size_ += std::fwrite(formatted.data(), 1, formatted.size(), file_);
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  void open() {
    file_ = open_private(dir_fd_, name_.c_str());
    size_ = 0;
    struct stat st {};
    if (file_ && ::fstat(::fileno(file_), &st) == 0)
      size_ = static_cast<std::uintmax_t>(st.st_size);
  }

  int dir_fd_;
  std::string name_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

struct Registry {
  std::mutex mutex;  // guards sinks and loggers
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::sink_ptr stdout_sink;  // the first of sinks
  // As sinks, with standard output only from error up: the engine's records below that, and
  // its warnings about the connection (which the page shows), stay in the file; so do the
  // toolkit's.
  std::vector<spdlog::sink_ptr> quiet_sinks;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& s : sinks) {
    s = std::make_shared<SafeTextSink>(std::move(s));
    s->set_pattern("[%Y-%m-%d %H:%M:%S.%e %l %n] %v");
  }
  r.sinks = std::move(sinks);
  r.stdout_sink = r.sinks.empty() ? nullptr : r.sinks.front();
  r.quiet_sinks = r.sinks;
  if (r.stdout_sink) {
    r.quiet_sinks.front() = std::make_shared<FloorSink>(r.stdout_sink, spdlog::level::err);
  }
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = name.starts_with(kToolkitPrefix) ? r.quiet_sinks : r.sinks;
  }
  // The engine's lines go to the same places, so client.log holds them too.
  wexo::log::use_sinks(r.quiet_sinks);
}

std::string normalized(const std::filesystem::path& p) {
  // Component-by-component comparison: "a/b/" and "a/b" are the same folder.
  std::filesystem::path out;
  for (const auto& part : p.lexically_normal()) {
    if (!part.empty()) out /= part;
  }
  return out.string();
}

}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(name));
  if (it != r.loggers.end()) return it->second;
  if (r.sinks.empty()) {
    r.sinks.push_back(
        std::make_shared<SafeTextSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
  }
  const auto& sinks =
      name.starts_with(kToolkitPrefix) && !r.quiet_sinks.empty() ? r.quiet_sinks : r.sinks;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void push_log_dir_candidate(std::vector<std::filesystem::path>& list,
                            const std::filesystem::path& candidate) {
  if (candidate.empty()) return;
  auto key = normalized(candidate);
  for (const auto& existing : list) {
    if (normalized(existing) == key) return;
  }
  list.push_back(candidate);
}

std::vector<std::filesystem::path> log_dir_candidates(std::string_view identifier) {
  std::vector<std::filesystem::path> list;
  if (const char* env = std::getenv("ZUL_CLIENT_LOG_DIR")) push_log_dir_candidate(list, env);
  if (auto roaming = platform::roaming_data_dir()) {
    push_log_dir_candidate(list, *roaming / std::string(identifier) / "logs");
  }
  // Not the shared temporary folder: any user can make the folder there first.
  if (auto runtime = platform::runtime_dir()) {
    push_log_dir_candidate(list, *runtime / std::string(identifier) / "logs");
  }
  return list;
}

std::optional<std::filesystem::path> init(std::string_view identifier) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  std::optional<std::filesystem::path> chosen;
  for (auto dir : log_dir_candidates(identifier)) {
    if (!dir.has_filename()) dir = dir.parent_path();  // "logs/" is "logs"
    // The folder itself private from the start, whatever the umask.
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      std::cerr << "无法使用日志目录 " << dir.string() << "：" << ec.message() << "\n";
      continue;
    }
    std::string why;
    int dir_fd = open_log_dir(dir, why);
    if (dir_fd < 0) {
      std::cerr << "无法使用日志目录 " << dir.string() << "：" << why << "\n";
      continue;
    }
    std::FILE* probe = open_private(dir_fd, "client.log");
    if (!probe) {
      std::cerr << "无法使用日志目录 " << dir.string() << "：" << std::strerror(errno) << "\n";
      ::close(dir_fd);
      continue;
    }
    std::fclose(probe);
    sinks.push_back(std::make_shared<ResettingFileSink>(dir_fd, "client.log"));
    chosen = dir;
    break;
  }
  if (!chosen) std::cerr << "未找到可写日志目录，文件日志已关闭\n";
  install_sinks(std::move(sinks));
  return chosen;
}

void init_stdout_only() {
  install_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
}

void quiet_stdout() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.stdout_sink) r.stdout_sink->set_level(spdlog::level::warn);
}

}  // namespace zul::log
