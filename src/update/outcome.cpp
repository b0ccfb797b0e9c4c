/*
 * Takes over the small report an installer left in the data folder and turns it into a result, a
 * version and a message. The file is opened, checked, read up to a limit and removed before its
 * text is parsed, so one report is delivered at most once as long as the removal succeeds. Parsing
 * itself touches no file.
 */
#include "src/update/outcome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/config/json_text.h"

namespace zul {

std::optional<InstallOutcome> parse_install_outcome(std::string_view text) {
  if (text.size() > kInstallOutcomeMax) return std::nullopt;
  std::optional<bool> installed;
  InstallOutcome out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line break; the rest is then consumed whole, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("result=")) {
      line.remove_prefix(7);
      if (line == "installed") installed = true;
      if (line == "failed") installed = false;
    } else if (line.starts_with("version=")) {
      // The cut comes before the conversion, so a character split at byte 64 is repaired too.
      out.version = json_text::utf8_lossy(line.substr(8, 64));
    } else if (line.starts_with("message=")) {
      out.message = json_text::utf8_lossy(line.substr(8, kInstallOutcomeMessageMax));
    }
  }
  if (!installed) return std::nullopt;
  out.installed = *installed;
  return out;
}

std::optional<InstallOutcome> take_install_outcome(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / kInstallOutcomeFile).string();
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting for a
  // writer if a FIFO stands there.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link in its place is nobody's outcome; it goes so that it cannot stand in next time.
    if (errno == ELOOP) ::unlink(path.c_str());
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            static_cast<std::size_t>(st.st_size) <= kInstallOutcomeMax;
  if (ok) {
    // One byte more than the limit is read, so a file that grew after fstat is noticed and refused
    // by the parser.
    text.resize(kInstallOutcomeMax + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (!ok) return std::nullopt;
  return parse_install_outcome(text);
}

std::string install_failure_text(const InstallOutcome& outcome) {
  return "更新安装失败：" +
         (outcome.message.empty() ? std::string("安装程序没有说明原因") : outcome.message);
}

}  // namespace zul
