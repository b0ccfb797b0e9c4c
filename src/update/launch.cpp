/*
 * Takes a recorded package to a running installer. run_install calls launch_installer, which
 * copies the record out under the update lock, seals the file, and checks extension, signature and
 * embedded version before handing the sealed copy to the spawner. Only after a successful spawn is
 * the application's exit scheduled. A signed package with an unusable version is reported through
 * a separate flag, which makes run_install drop the record and the file.
 */
#include "src/update/launch.h"

#include "src/config/json_text.h"
#include "src/core/app_state.h"
#include "src/core/runtime_state.h"
#include "src/update/download.h"
#include "src/update/naming.h"

namespace zul {
namespace {

struct Recorded {
  std::filesystem::path path;
  std::string signature;
  UpdateInfo offer;
};

// Copies path, signature and offer out in one locked step, so that the three belong together and
// the later checks need no lock.
Result<Recorded> recorded_package(const Locked<UpdateState>& state) {
  return state.with([](const UpdateState& s) -> Result<Recorded> {
    if (s.download_in_progress) return fail("更新仍在下载中");
    if (!s.downloaded_installer_path) return fail("没有已下载的更新安装包");
    if (!s.downloaded_update || !s.downloaded_installer_signature) {
      return fail("已下载的更新状态不完整，请重新下载更新");
    }
    if (!s.available_update) return fail("当前没有可安装的更新");
    // A newer check may have replaced the offer since the download; the old package must not be
    // installed in its name.
    if (*s.downloaded_update != *s.available_update) {
      return fail("已下载的安装包与当前更新不匹配，请重新下载更新");
    }
    return Recorded{*s.downloaded_installer_path, *s.downloaded_installer_signature,
                    *s.available_update};
  });
}

// The text after the file name's last '.'; a name whose only '.' leads has none.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  // "zul-1.2.RUN" gives "run", while ".run" has no extension.
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return json_text::ascii_lower(name.substr(dot + 1));
}

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-';
}

}  // namespace

bool installed_by_system_package() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  // The marker is looked for beside the program's own folder: for /usr/bin/app it is
  // /usr/lib/quorvane/system-package. If the link cannot be read, the copy counts as not packaged.
  return std::filesystem::exists(exe.parent_path().parent_path() / "lib/quorvane/system-package",
                                 ec);
}

std::optional<std::string> package_version(std::string_view head) {
  if (!head.starts_with(kPackageFirstLine)) return std::nullopt;
  head.remove_prefix(kPackageFirstLine.size());
  if (!head.starts_with(kPackageVersionKey)) return std::nullopt;
  head.remove_prefix(kPackageVersionKey.size());
  const auto end = head.find('\n');
  // The version must end in a newline within the allowed length, so a head cut off in the middle
  // of it is rejected rather than read as a shorter version.
  if (end == std::string_view::npos || end == 0 || end > kPackageVersionMax) return std::nullopt;
  const auto version = head.substr(0, end);
  for (char c : version) {
    if (!version_char(c)) return std::nullopt;
  }
  return std::string(version);
}

std::optional<std::string> refuse_package_version(const std::optional<std::string>& version,
                                                  const UpdateInfo& offer,
                                                  std::string_view running) {
  if (!version) return "更新安装：安装包没有版本标记，已拒绝安装";
  if (*version != offer.latest_version) {
    return "更新安装：安装包的版本 " + *version + " 不是提供的版本 " +
           json_text::utf8_lossy(offer.latest_version) + "，已拒绝安装";
  }
  // Equal versions are refused as well: running 1.4.0 accepts 1.4.1 but neither 1.4.0 nor 1.3.9.
  if (compare_versions(running, *version) != std::strong_ordering::less) {
    return "更新安装：安装包的版本 " + *version + " 不比当前版本 " + std::string(running) +
           " 新，已拒绝降级";
  }
  return std::nullopt;
}

Status launch_installer(const Locked<UpdateState>& state, platform::InstallerSpawner& spawner,
                        std::uint64_t max_size, bool* refused) {
  if (refused) *refused = false;
  auto recorded = recorded_package(state);
  if (!recorded) return fail(recorded.error());
  const auto& path = recorded->path;
  // Everything below works on the sealed copy: a file changed after this point cannot change
  // what is checked or what runs.
  auto sealed = platform::seal_package(path, max_size);
  // Only the size limit has a text of its own; any other sealing error is shown as a missing
  // package.
  if (!sealed.package && sealed.error == platform::SealError::TooLarge) {
    return fail("更新安装：安装包超过大小上限");
  }
  if (!sealed.package) return fail("更新安装包不存在，请重新下载更新: " + path_text(path));
  if (extension_of(path) != kInstallerExtension) {
    return fail("更新安装：不支持的安装包格式，请使用已签名的 .run 安装包：" + path_text(path));
  }
  auto key = publisher_key();
  if (!key) return fail(key.error().context("更新安装：" + key.error().message()));
  // Comes before the header is read, so refused can be set only for a package whose signature
  // holds.
  if (!platform::verify_package(*sealed.package, *key, recorded->signature)) {
    return fail("更新安装：安装包签名无效");
  }
  // The signature covers the header, so a package signed for an older version cannot be
  // offered as a newer one.
  const auto head = platform::read_package_head(
      *sealed.package,
      kPackageFirstLine.size() + kPackageVersionKey.size() + kPackageVersionMax + 1);
  // The length read above leaves room for the longest version plus its newline. An unreadable head
  // gives no version, which is refused below.
  const auto version = head ? package_version(*head) : std::nullopt;
  if (auto refusal = refuse_package_version(version, recorded->offer, kClientVersion)) {
    // Signed, yet never installable for this offer: no retry can change that.
    if (refused) *refused = true;
    return fail(*refusal);
  }
  if (!spawner.spawn(*sealed.package, path.parent_path())) {
    return fail("更新安装：无法启动安装程序 " + path_text(path));
  }
  return {};
}

CommandResult run_install(const AppHandlePtr& app, AppState& state,
                          platform::InstallerSpawner& spawner) {
  if (installed_by_system_package()) {
    return CommandResult::failure(std::string("更新安装：") + kSystemPackageText);
  }
  bool refused = false;
  auto launched = launch_installer(*state.update_state, spawner, kMaxPackageSize, &refused);
  // Other failures, such as a spawn that did not work, keep the record and the file so that the
  // user can try again.
  if (!launched && refused) {
    // The path is copied before the record is cleared, both under one lock, and the file is
    // deleted after the lock is released.
    auto path = state.update_state->with([](UpdateState& s) {
      auto p = s.downloaded_installer_path;
      clear_downloaded_update(s);
      return p;
    });
    std::error_code ec;
    // remove() takes a link away without following it.
    if (path) std::filesystem::remove(*path, ec);
  }
  if (!launched) {
    return CommandResult::failure("更新安装：启动安装程序失败：" + launched.error().message());
  }
  // Reached only once the installer has been started; a failed launch leaves the application
  // running.
  state.spawn_exit(app, state);
  return CommandResult::ok();
}

}  // namespace zul
