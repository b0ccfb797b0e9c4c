// The browser transport's kept address and token: what is stored is read back, the file is
// private, and any file that others could have written or read, or that does not hold a
// loopback address and a whole token, is not used.
#include "src/shell/browser_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/core/temp_dir.h"

namespace zul::shell {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kToken(64, 'a');

TEST(KeptPage, StoredPrivatelyAndReadBack) {
  testing::TempDir dir;
  const KeptPage page{"127.0.0.1", 45123, kToken};
  ASSERT_TRUE(store_kept_page(dir.path, page));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / kBrowserPageFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_kept_page(dir.path), page);
  // Replaced in one rename, never written through a link planted at the name.
  const fs::path other = dir.path / "other";
  write_file(other, "theirs");
  fs::remove(dir.path / kBrowserPageFile);
  fs::create_symlink(other, dir.path / kBrowserPageFile);
  EXPECT_EQ(load_kept_page(dir.path), std::nullopt);
  ASSERT_TRUE(store_kept_page(dir.path, page));
  EXPECT_EQ(read_file(other), "theirs");
  EXPECT_EQ(load_kept_page(dir.path), page);
}

TEST(KeptPage, UnusableFilesGiveNone) {
  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
  };
  const std::string good = "address=127.0.0.1:45123\ntoken=" + kToken + "\n";
  const Case cases[] = {
      {"readable by others", good, 0644},
      {"readable by the group", good, 0640},
      {"off loopback", "address=192.0.2.1:45123\ntoken=" + kToken + "\n", 0600},
      {"no port", "address=127.0.0.1:0\ntoken=" + kToken + "\n", 0600},
      {"short token", "address=127.0.0.1:45123\ntoken=abc\n", 0600},
      {"upper-case token", "address=127.0.0.1:45123\ntoken=" + std::string(64, 'A') + "\n", 0600},
      {"no token", "address=127.0.0.1:45123\n", 0600},
      {"no address", "token=" + kToken + "\n", 0600},
      {"too long", good + std::string(1000, '#'), 0600},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path file = dir.path / kBrowserPageFile;
    write_file(file, c.text);
    ::chmod(file.c_str(), c.mode);
    EXPECT_EQ(load_kept_page(dir.path), std::nullopt) << c.name;
  }
  testing::TempDir empty;
  EXPECT_EQ(load_kept_page(empty.path), std::nullopt);
}

}  // namespace
}  // namespace zul::shell
