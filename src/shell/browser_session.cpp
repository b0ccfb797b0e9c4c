/*
 * Writes the address and token as two "key=value" lines and reads them back. store_kept_page fills
 * a temporary file and renames it over the old one, so a reader meets the old text or the new, not
 * half of one. load_kept_page gives a page when the file, the address and the token all pass its
 * checks, and nothing otherwise.
 */
#include "src/shell/browser_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "src/shell/browser_checks.h"

namespace zul::shell {
namespace {

constexpr std::size_t kMaxFile = 512;

bool token_shape(std::string_view t) {
  // Matches what random_token makes: 32 bytes, two lower-case digits each.
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<KeptPage> load_kept_page(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / kBrowserPageFile).string();
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; O_NOFOLLOW makes a symbolic
  // link fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // Readable by others, the token would be theirs too: such a file is not used.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                  (st.st_mode & 077) == 0 && static_cast<std::size_t>(st.st_size) <= kMaxFile;
  if (ok) {
    // A failed read leaves the text empty, which then lacks both lines and gives nullopt.
    text.resize(kMaxFile);
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::optional<std::string> address;
  std::optional<std::string> token;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with("address=")) address = std::string(line.substr(8));
    if (line.starts_with("token=")) token = std::string(line.substr(6));
  }
  if (!address || !token || !token_shape(*token)) return std::nullopt;
  auto parsed = parse_listen_address(*address);
  // Port 0 parses, but it means "let the system choose", which no open page could find again.
  if (!parsed || parsed->port == 0) return std::nullopt;
  return KeptPage{parsed->host, parsed->port, *token};
}

Status store_kept_page(const std::filesystem::path& data_dir, const KeptPage& page) {
  const std::string path = (data_dir / kBrowserPageFile).string();
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  // O_EXCL refuses an existing file, hence the unlink of a leftover with this process id first.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("无法写入浏览器界面地址文件 " + path);
  const std::string text =
      "address=" + page.host + ":" + std::to_string(page.port) + "\ntoken=" + page.token + "\n";
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // The flush comes before the rename, so the final name does not point at unwritten data. Both
  // calls stand left of "&& ok" so that they run after a failed write too.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail("无法写入浏览器界面地址文件 " + path);
  }
  return {};
}

}  // namespace zul::shell
