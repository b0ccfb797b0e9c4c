// The update state's transitions, one row per operation and condition.
#include <gtest/gtest.h>

#include "src/update/update.h"

namespace zul {
namespace {

// Both offers start from the same version and differ in the new version and the URL, so comparing
// whole UpdateInfo values tells them apart.
const UpdateInfo kOffer{"0.4.7-beta", "0.5.0", "https://h/a.run"};
const UpdateInfo kOther{"0.4.7-beta", "0.5.1", "https://h/b.run"};
const std::filesystem::path kPath = "/c/zul-updates/0.5.0-a.run";
// The tests only check that this text is stored and handed back, so it need not be a real
// signature.
const std::string kSig(64, 's');

// The state after a finished download: the offer is still open and the three downloaded fields are
// set. The tables below expect those three to be set and cleared together.
UpdateState downloaded() {
  UpdateState s;
  s.available_update = kOffer;
  s.downloaded_update = kOffer;
  s.downloaded_installer_path = kPath;
  s.downloaded_installer_signature = kSig;
  return s;
}

TEST(UpdateStateTable, Check) {
  struct Case {
    const char* name;
    UpdateState before;
    std::optional<UpdateInfo> newer;
    bool keeps_download;
  };
  // A download survives a check only when the offer found equals the one downloaded. The last row
  // starts from an empty state, so there is nothing to keep although an offer arrives.
  const Case cases[] = {
      {"no newer version", downloaded(), std::nullopt, false},
      {"same offer again", downloaded(), kOffer, true},
      {"different offer", downloaded(), kOther, false},
      {"first offer", UpdateState{}, kOffer, false},
  };
  for (const auto& c : cases) {
    UpdateState s = c.before;
    apply_check_outcome(s, c.newer);
    EXPECT_EQ(s.available_update, c.newer) << c.name;
    EXPECT_EQ(s.downloaded_update.has_value(), c.keeps_download) << c.name;
    EXPECT_EQ(s.downloaded_installer_path.has_value(), c.keeps_download) << c.name;
    EXPECT_EQ(s.downloaded_installer_signature.has_value(), c.keeps_download) << c.name;
    EXPECT_FALSE(s.download_in_progress) << c.name;
  }
}

TEST(UpdateStateTable, DownloadStart) {
  // While a download runs there is an offer but no finished file, so the three result fields are
  // cleared to match what begin_download leaves.
  UpdateState busy = downloaded();
  busy.download_in_progress = true;
  busy.downloaded_update.reset();
  busy.downloaded_installer_path.reset();
  busy.downloaded_installer_signature.reset();
  {
    UpdateState s = busy;
    auto r = begin_download(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "更新已在下载中");
    // The refused second start must not clear the flag, which still belongs to the first download.
    EXPECT_TRUE(s.download_in_progress);
  }
  {
    UpdateState s;
    auto r = begin_download(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "没有可用的更新");
    // A flag raised by this failed start would make later starts report a download that does not
    // exist.
    EXPECT_FALSE(s.download_in_progress);
  }
  {
    UpdateState s = downloaded();
    auto r = begin_download(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOffer);
    EXPECT_TRUE(s.download_in_progress);
    // Old results go at the start and not at the end, so a download that fails later leaves no
    // earlier installer on record.
    EXPECT_FALSE(s.downloaded_update || s.downloaded_installer_path ||
                 s.downloaded_installer_signature);
    EXPECT_EQ(s.available_update, kOffer);
  }
}

TEST(UpdateStateTable, DownloadEnd) {
  struct Case {
    const char* name;
    std::optional<UpdateInfo> available_at_end;
    bool complete;
    bool recorded;
  };
  // A result is recorded only when the download is complete and the offer at the end still equals
  // the target. In the last row the target is 0.5.0 but the offer has become 0.5.1, so the
  // finished file is not recorded.
  const Case cases[] = {
      {"failed", kOffer, false, false},
      {"complete, same offer", kOffer, true, true},
      {"complete, offer gone", std::nullopt, true, false},
      {"complete, offer changed", kOther, true, false},
  };
  for (const auto& c : cases) {
    UpdateState s;
    s.available_update = kOffer;
    auto target = begin_download(s);
    ASSERT_TRUE(target);
    // Plays the part of a check that ran during the download; target keeps the copy returned at
    // the start.
    s.available_update = c.available_at_end;
    // Two nullopts report a failed download. Failures go through finish_download as well, because
    // that call clears the flag.
    const bool recorded = c.complete ? finish_download(s, *target, kPath, kSig)
                                     : finish_download(s, *target, std::nullopt, std::nullopt);
    EXPECT_EQ(recorded, c.recorded) << c.name;
    EXPECT_FALSE(s.download_in_progress) << c.name;
    EXPECT_EQ(s.downloaded_update.has_value(), c.recorded) << c.name;
    EXPECT_EQ(s.downloaded_installer_path.has_value(), c.recorded) << c.name;
    if (c.recorded) {
      EXPECT_EQ(*s.downloaded_update, kOffer);
      EXPECT_EQ(*s.downloaded_installer_path, kPath);
      EXPECT_EQ(*s.downloaded_installer_signature, kSig);
    }
  }
}

TEST(UpdateStateTable, SnapshotCopiesTheOffer) {
  Locked<UpdateState> state;
  auto empty = update_status_snapshot(state);
  EXPECT_FALSE(empty.update_available);
  EXPECT_FALSE(empty.info);
  state.set(downloaded());
  auto snap = update_status_snapshot(state);
  EXPECT_TRUE(snap.update_available);
  EXPECT_EQ(snap.info, kOffer);
}

}  // namespace
}  // namespace zul
