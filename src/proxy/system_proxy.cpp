/*
 * Moves the desktop's proxy settings between the user's own values and this client's PAC address,
 * with a stored backup as the bridge. Switching on saves the backup and returns the same values as
 * a snapshot, which switching off writes back. Cleanup does that restore from the backup when an
 * earlier run could not.
 */
#include "src/proxy/system_proxy.h"

#include "src/core/log.h"
#include "src/proxy/net.h"

namespace zul {

Error system_error(const std::error_code& ec, std::string context) {
  return Error(ec.message() + "（" + io_error_hint(ec) + "）").context(std::move(context));
}

Status cleanup_system_proxy(SystemProxySettings& settings) {
  auto now = settings.read_internet_settings();
  if (!now) return fail(system_error(now.error(), "系统代理：无法读取系统代理设置"));
  // Another PAC address, or none, is not this client's to change, so the values and any stored
  // backup stay as they are.
  if (!now->auto_config_url || !platform::is_own_pac_url(*now->auto_config_url)) {
    // The desktop layer may still hold values of a run that died between its steps.
    settings.notify_settings_changed();
    return {};
  }
  std::optional<ProxySettingsSnapshot> backup;
  if (auto text = settings.read_proxy_backup(); text && *text) {
    backup = platform::parse_proxy_snapshot(**text);
    // Stops before anything is written, so the address and the backup text remain for a later
    // attempt.
    if (!backup) return fail("系统代理：无法读取代理设置备份");
  }
  if (backup) {
    if (auto r = settings.write_internet_settings(*backup); !r) {
      return fail(system_error(r.error(), "系统代理：无法恢复旧代理设置备份"));
    }
    (void)settings.delete_proxy_backup();
    settings.notify_settings_changed();
    return {};
  }
  // Every value but the PAC address is kept.
  ProxySettingsSnapshot without = *now;
  without.auto_config_url.reset();
  if (auto r = settings.write_internet_settings(without); !r) {
    return fail(system_error(r.error(), "系统代理：无法移除残留 PAC 地址"));
  }
  settings.notify_settings_changed();
  return {};
}

Result<SwitchOnSnapshot> snapshot_for_switch_on(SystemProxySettings& settings) {
  auto now = settings.read_internet_settings();
  if (!now) return fail(system_error(now.error(), "系统代理：无法读取当前系统代理设置"));
  SwitchOnSnapshot out{*now, false};
  if (now->auto_config_url && platform::is_own_pac_url(*now->auto_config_url)) {
    // Unlike in cleanup, a backup that cannot be parsed is no error: the current values are used
    // without the address.
    if (auto text = settings.read_proxy_backup(); text && *text) {
      if (auto backup = platform::parse_proxy_snapshot(**text)) {
        out.snapshot = *backup;
        out.from_backup = true;
        return out;
      }
    }
    out.snapshot.auto_config_url.reset();
  }
  return out;
}

Result<ProxySettingsSnapshot> switch_system_proxy_on(SystemProxySettings& settings,
                                                     const std::string& pac_url) {
  auto snap = snapshot_for_switch_on(settings);
  if (!snap) return fail(std::move(snap.error()));
  if (!snap->from_backup) {
    // The backup must be stored before the address is applied; if the process dies in between, the
    // user's values can still be recovered.
    if (auto r = settings.write_proxy_backup(snap->snapshot); !r) {
      return fail(system_error(r.error(), "系统代理：无法备份当前系统代理设置"));
    }
  }
  // Results of the rollback are ignored, so the caller gets the error of the apply itself.
  if (auto r = settings.apply_pac_setting(pac_url); !r) {
    (void)settings.write_internet_settings(snap->snapshot);
    (void)settings.delete_proxy_backup();
    return fail(system_error(r.error(), "系统代理：无法应用系统 PAC 代理设置"));
  }
  settings.notify_settings_changed();
  return snap->snapshot;
}

Status switch_system_proxy_off(SystemProxySettings& settings,
                               const ProxySettingsSnapshot& snapshot) {
  auto r = settings.write_internet_settings(snapshot);
  if (r) (void)settings.delete_proxy_backup();
  settings.notify_settings_changed();
  if (!r) {
    return fail(
        system_error(r.error(), "系统代理：恢复系统代理设置失败：" + io_error_hint(r.error())));
  }
  return {};
}

}  // namespace zul
