// The installer's outcome file: what is read from it, and that taking it leaves nothing behind,
// neither the file nor a link planted in its place.
#include "src/update/outcome.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/core/temp_dir.h"
#include "tests/update/fixture.h"

namespace zul {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The lines may come in any order, the last one may lack its newline, and a missing version reads
// as empty. A result other than installed or failed, or none, gives no outcome.
TEST(InstallOutcome, Parse) {
  struct Case {
    std::string text;
    std::optional<InstallOutcome> outcome;
  };
  // Longer than the message limit, so the case shows that a long message is cut while the outcome
  // is kept. Text over the whole-file limit is dropped instead, even with a valid result line in
  // it.
  const std::string long_message(1000, 'x');
  const Case cases[] = {
      {"result=installed\nversion=0.5.0\nmessage=installed Quorvane 0.5.0\n",
       InstallOutcome{true, "0.5.0", "installed Quorvane 0.5.0"}},
      {"result=failed\nversion=0.5.0\nmessage=setcap is missing\n",
       InstallOutcome{false, "0.5.0", "setcap is missing"}},
      {"message=m\nresult=failed", InstallOutcome{false, "", "m"}},
      {"result=failed\nmessage=" + long_message + "\n",
       InstallOutcome{false, "", std::string(kInstallOutcomeMessageMax, 'x')}},
      {"result=maybe\nmessage=m\n", std::nullopt},
      {"version=0.5.0\n", std::nullopt},
      {"", std::nullopt},
      {std::string(kInstallOutcomeMax + 1, '\n') + "result=failed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_outcome(c.text), c.outcome) << c.text;
  EXPECT_EQ(install_failure_text({false, "0.5.0", "pkexec refused"}),
            "更新安装失败：pkexec refused");
}

// Taking reads and removes in one call, so a second call finds nothing and a failure is reported
// once.
TEST(InstallOutcome, TakenOnceAndLinksRemovedUnread) {
  testing::TempDir dir;
  const fs::path file = dir.path / kInstallOutcomeFile;
  write_file(file, "result=failed\nversion=0.5.0\nmessage=no grant\n");
  EXPECT_EQ(take_install_outcome(dir.path), (InstallOutcome{false, "0.5.0", "no grant"}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(take_install_outcome(dir.path), std::nullopt);

  // The target holds a valid result line, so an empty answer shows the link was not followed.
  const fs::path other = dir.path / "other";
  write_file(other, "result=installed\n");
  fs::create_symlink(other, file);
  EXPECT_EQ(take_install_outcome(dir.path), std::nullopt);
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(other), "result=installed\n");
}

}  // namespace
}  // namespace zul
