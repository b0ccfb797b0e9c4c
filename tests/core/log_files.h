// The client's log in a fresh folder for one test: a start-up record goes in first, and the
// kept files (client.log and its older generations) can be read back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "src/core/log.h"
#include "src/core/record_limiter.h"
#include "tests/core/temp_dir.h"

namespace zul::testing {

class LogFiles {
 public:
  static constexpr const char* kStartRecord = "启动记录：客户端已启动";

  LogFiles() {
    if (const char* v = std::getenv("ZUL_CLIENT_LOG_DIR")) old_ = v;
    ::setenv("ZUL_CLIENT_LOG_DIR", dir_.path.c_str(), 1);
    ok_ = log::init("id").has_value();
    log::outside_records().clear();
    wexo::log::outside_records().clear();
    log::target("zul_client_lib::start")->info(kStartRecord);
  }
  ~LogFiles() {
    log::init_stdout_only();
    old_ ? ::setenv("ZUL_CLIENT_LOG_DIR", old_->c_str(), 1) : ::unsetenv("ZUL_CLIENT_LOG_DIR");
  }
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return dir_.path; }

  // Everything the kept files hold, oldest first.
  std::string kept() const {
    log::target("zul_client_lib::start")->flush();
    std::string all;
    for (int i = log::kLogFiles - 1; i >= 0; --i) {
      auto p = dir_.path / (i == 0 ? std::string("client.log") : "client.log." + std::to_string(i));
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  bool start_kept() const { return kept().find(kStartRecord) != std::string::npos; }
  // The kept lines holding the text, and the longest of them.
  struct Lines {
    std::size_t count = 0;
    std::size_t longest = 0;
  };
  Lines lines_with(const std::string& text) const {
    Lines l;
    std::istringstream in(kept());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) == std::string::npos) continue;
      ++l.count;
      l.longest = std::max(l.longest, line.size());
    }
    return l;
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
  bool ok_ = false;
};

}  // namespace zul::testing
