#include "src/core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/paths.h"

namespace zul::log {
namespace {

// A file sink that deletes the file and starts an empty one before a record would take it past
// the size limit, so no older log file remains.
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
      std::filesystem::remove(path_, ec);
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
    file_ = std::fopen(path_.c_str(), "ab");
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
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& s : sinks) s->set_pattern("[%Y-%m-%d %H:%M:%S.%e %l %n] %v");
  r.sinks = std::move(sinks);
  for (auto& [name, logger] : r.loggers) logger->sinks() = r.sinks;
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
  if (r.sinks.empty()) r.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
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
    std::FILE* probe = std::fopen(file.c_str(), "ab");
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

void init_stdout_only() {
  install_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
}

}  // namespace zul::log
