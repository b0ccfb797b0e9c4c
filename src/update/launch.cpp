#include "src/update/launch.h"

#include "src/config/json_text.h"
#include "src/core/app_state.h"
#include "src/update/download.h"
#include "src/update/naming.h"

namespace zul {
namespace {

struct Recorded {
  std::filesystem::path path;
  std::string signature;
};

Result<Recorded> recorded_package(const Locked<UpdateState>& state) {
  return state.with([](const UpdateState& s) -> Result<Recorded> {
    if (s.download_in_progress) return fail("更新仍在下载中");
    if (!s.downloaded_installer_path) return fail("没有已下载的更新安装包");
    if (!s.downloaded_update || !s.downloaded_installer_signature) {
      return fail("已下载的更新状态不完整，请重新下载更新");
    }
    if (!s.available_update) return fail("当前没有可安装的更新");
    if (*s.downloaded_update != *s.available_update) {
      return fail("已下载的安装包与当前更新不匹配，请重新下载更新");
    }
    return Recorded{*s.downloaded_installer_path, *s.downloaded_installer_signature};
  });
}

// The text after the file name's last '.'; a name whose only '.' leads has none.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return json_text::ascii_lower(name.substr(dot + 1));
}

}  // namespace

Status launch_installer(const Locked<UpdateState>& state, platform::InstallerSpawner& spawner,
                        std::uint64_t max_size) {
  auto recorded = recorded_package(state);
  if (!recorded) return fail(recorded.error());
  const auto& path = recorded->path;
  // Everything below works on the sealed copy: a file changed after this point cannot change
  // what is checked or what runs.
  auto sealed = platform::seal_package(path, max_size);
  if (!sealed.package && sealed.error == platform::SealError::TooLarge) {
    return fail("更新安装：安装包超过大小上限");
  }
  if (!sealed.package) return fail("更新安装包不存在，请重新下载更新: " + path_text(path));
  if (extension_of(path) != kInstallerExtension) {
    return fail("更新安装：不支持的安装包格式，请使用已签名的 .run 安装包：" + path_text(path));
  }
  auto key = publisher_key();
  if (!key) return fail(key.error().context("更新安装：" + key.error().message()));
  if (!platform::verify_package(*sealed.package, *key, recorded->signature)) {
    return fail("更新安装：安装包签名无效");
  }
  if (!spawner.spawn(*sealed.package, path.parent_path())) {
    return fail("更新安装：无法启动安装程序 " + path_text(path));
  }
  return {};
}

CommandResult run_install(const AppHandlePtr& app, AppState& state,
                          platform::InstallerSpawner& spawner) {
  auto launched = launch_installer(*state.update_state, spawner, kMaxPackageSize);
  if (!launched) {
    return CommandResult::failure("更新安装：启动安装程序失败：" + launched.error().message());
  }
  spawn_graceful_exit(app, state);
  return CommandResult::ok();
}

}  // namespace zul
