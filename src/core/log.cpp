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

// Opens a log file for appending, readable by the user alone (a log holds peers' names and
// addresses); an older file that others could read is narrowed.
std::FILE* open_private(const std::filesystem::path& path) {
  // Non-blocking, and only a regular file: a FIFO in its place must not hang the start.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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

// A file sink that moves the full file to client.log.1 (one generation, replacing the one
// before) and starts an empty one before a record would take it past the size limit: a burst of
// records then leaves what came before it in the older file.
class ResettingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ResettingFileSink(std::filesystem::path path) : path_(std::move(path)) { open(); }
  ~ResettingFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ + formatted.size() > kLogFileLimit) {
      if (file_) std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      auto older = path_;
      older += ".1";
      std::filesystem::rename(path_, older, ec);
      if (ec) std::filesystem::remove(path_, ec);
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
    file_ = open_private(path_);
    size_ = 0;
    if (file_) {
      std::error_code ec;
      auto s = std::filesystem::file_size(path_, ec);
      size_ = ec ? 0 : s;
    }
  }

  std::filesystem::path path_;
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
  push_log_dir_candidate(list, platform::temp_dir() / std::string(identifier) / "logs");
  return list;
}

std::optional<std::filesystem::path> init(std::string_view identifier) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  std::optional<std::filesystem::path> chosen;
  for (const auto& dir : log_dir_candidates(identifier)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::cerr << "无法使用日志目录 " << dir.string() << "：" << ec.message() << "\n";
      continue;
    }
    auto file = dir / "client.log";
    std::FILE* probe = open_private(file);
    if (!probe) {
      std::cerr << "无法使用日志目录 " << dir.string() << "：" << std::strerror(errno) << "\n";
      continue;
    }
    std::fclose(probe);
    sinks.push_back(std::make_shared<ResettingFileSink>(file));
    chosen = dir;
    break;
  }
  if (!chosen) std::cerr << "未找到可写日志目录，文件日志已关闭\n";
  install_sinks(std::move(sinks));
  return chosen;
}

std::string safe_record_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), kMaxRecordText) + 16);
  std::size_t i = 0;
  for (; i < text.size() && out.size() < kMaxRecordText; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F): NEL breaks lines, CSI drives terminals.
      auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < text.size()) {
    // Cut at a character boundary, so the rest of the line stays readable UTF-8.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "…（已截断，原长 " + std::to_string(text.size()) + " 字节）";
  }
  return out;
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
