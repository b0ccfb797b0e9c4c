// The Linux layer under self-update: keys, the private folder and file, the sealed copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/update_publisher_key.h"
#include "platform/installer.h"
#include "src/update/download.h"
#include "tests/core/temp_dir.h"
#include "tests/update/fixture.h"

namespace zul {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The accepted texts come first, then three refused ones that each break a different rule, so a
// refusal points at one cause.
TEST(PublisherKey, ParsesPemAndHexAndRefusesOthers) {
  // The compiled-in text goes through the same parser as a key file's text, so a constant that
  // cannot be parsed fails here.
  EXPECT_TRUE(platform::parse_public_key(config::kUpdatePublisherKey));
  testing::TempDir dir;
  testing::SigningKey key;
  key.write_public_pem(dir.path / "k.pem");
  EXPECT_TRUE(platform::parse_public_key(testing::read_file(dir.path / "k.pem")));
  // 32 bytes take 64 hex digits: 63 is one short, and the next text has the right length but 'g'
  // is no hex digit. The PEM text after them has proper markers around a body of only three bytes.
  EXPECT_FALSE(platform::parse_public_key(std::string(63, 'a')));
  EXPECT_FALSE(platform::parse_public_key(std::string(64, 'g')));
  EXPECT_FALSE(
      platform::parse_public_key("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
}

TEST(PublisherKey, KeyFileMustBeTrusted) {
  testing::TempDir dir;
  testing::SigningKey key;
  const fs::path file = dir.path / "k.pem";
  key.write_public_pem(file);
  EXPECT_TRUE(platform::read_trusted_key_file(file));
  // The link's target was accepted just above, so only the link itself can cause this refusal.
  fs::create_symlink(file, dir.path / "link.pem");
  EXPECT_FALSE(platform::read_trusted_key_file(dir.path / "link.pem"));
  // Each pass sets the whole mode, giving 0620 and then 0602, so exactly one foreign write bit is
  // on at a time.
  for (auto extra : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | extra);
    EXPECT_FALSE(platform::read_trusted_key_file(file));
  }
  ::setenv("ZUL_UPDATE_PUBLISHER_KEY_FILE", file.c_str(), 1);
  // The loop left the file at 0602, so the variable names a file that exists but is refused. The
  // result must be empty: using the compiled-in key instead would hide the failed override.
  EXPECT_FALSE(publisher_key());
  ::setenv("ZUL_UPDATE_PUBLISHER_KEY_FILE", (dir.path / "missing").c_str(), 1);
  EXPECT_FALSE(publisher_key());
  ::unsetenv("ZUL_UPDATE_PUBLISHER_KEY_FILE");
  EXPECT_TRUE(publisher_key());  // the compiled-in key
}

TEST(PrivateFolder, CreatedOrNarrowedAndNeverALink) {
  testing::TempDir dir;
  // Neither a nor b exists yet, so the call has to create the parents too.
  const fs::path folder = dir.path / "a/b/zul-updates";
  auto fd = platform::open_private_dir(folder);
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Widened to 0777, so the second open meets an existing folder and must bring it back to 0700.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(platform::open_private_dir(folder));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_file(dir.path / "plain", "x");
  EXPECT_FALSE(platform::open_private_dir(dir.path / "plain"));
  // The link leads to the folder that was just accepted, so the refusal is about the link and not
  // its target.
  fs::create_directory_symlink(folder, dir.path / "link");
  EXPECT_FALSE(platform::open_private_dir(dir.path / "link"));

  // Files: 0600, no link followed, no name that leaves the folder.
  auto file = platform::create_private_file(*fd, "pkg.run");
  ASSERT_TRUE(file);
  ASSERT_EQ(stat((folder / "pkg.run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_symlink(dir.path / "plain", folder / "planted.run");
  EXPECT_FALSE(platform::create_private_file(*fd, "planted.run"));
  // The target still holds its one byte, so nothing was truncated or written through the link.
  EXPECT_EQ(testing::read_file(dir.path / "plain"), "x");
  // Names are taken relative to the folder's descriptor, so "../escape.run" would land beside the
  // folder.
  for (const char* bad : {"", ".", "..", "../escape.run"}) {
    EXPECT_FALSE(platform::create_private_file(*fd, bad)) << bad;
  }
  ASSERT_EQ(mkfifo((folder / "fifo.run").c_str(), 0600), 0);
  EXPECT_FALSE(platform::create_private_file(*fd, "fifo.run"));  // refused, and no hang
}

TEST(SealedPackage, CopyIsSealedAndSizeCapped) {
  testing::TempDir dir;
  write_file(dir.path / "p.run", "abcdef");
  auto sealed = platform::seal_package(dir.path / "p.run", 100);
  ASSERT_TRUE(sealed.package);
  EXPECT_EQ(sealed.package->size, 6u);
  EXPECT_LT(write(sealed.package->fd.get(), "x", 1), 0);  // sealed against writes
  EXPECT_EQ(fcntl(sealed.package->fd.get(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
  EXPECT_EQ(platform::seal_package(dir.path / "p.run", 5).error, platform::SealError::TooLarge);
  // A missing path and a FIFO share one error. The FIFO has no writer, so a plain blocking open
  // for reading would hang here.
  EXPECT_EQ(platform::seal_package(dir.path / "none", 5).error, platform::SealError::NotRegular);
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::seal_package(dir.path / "fifo", 5).error, platform::SealError::NotRegular);

  // An empty package verifies like any other.
  write_file(dir.path / "empty.run", "");
  testing::SigningKey key;
  key.write_public_pem(dir.path / "k.pem");
  auto pub = platform::parse_public_key(testing::read_file(dir.path / "k.pem"));
  auto empty = platform::seal_package(dir.path / "empty.run", 100);
  ASSERT_TRUE(empty.package && pub);
  EXPECT_TRUE(platform::verify_package(*empty.package, *pub, key.sign("")));
  // A genuine signature by the same key over one byte must fail, so the content counts and not
  // just the key.
  EXPECT_FALSE(platform::verify_package(*empty.package, *pub, key.sign("x")));
  EXPECT_FALSE(platform::verify_package(*empty.package, *pub, ""));
}

}  // namespace
}  // namespace zul
