// The desktop's proxy settings, as the local proxy switches them: five values (the proxy
// auto-configuration address, automatic detection, the manual proxy with its server and
// exceptions), a crash-safe backup of them, and a hook that tells the desktop of a change.
//
// On Linux the five values and the backup live in files of the application data folder (the
// record crash recovery trusts):
//   system-proxy.json         the five values
//   system-proxy-backup.json  the values saved when the proxy switched on
// Both hold one compact JSON object,
//   {"autoConfigUrl":text|null,"autoDetect":u32|null,"proxyEnable":u32|null,
//    "proxyServer":text|null,"proxyOverride":text|null}
// and every write is a temporary file, fsync, rename. No file means every value is absent.
// Where GNOME's org.gnome.system.proxy schema is installed, the change hook also sets GNOME to
// mode "auto" with this client's PAC address while that address is set, keeping the user's own
// GNOME values in gnome-proxy-backup.json (same rules) and putting them back afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/pac_address.h"

namespace zul::platform {

struct ProxySettingsSnapshot {
  std::optional<std::string> auto_config_url;
  std::optional<std::uint32_t> auto_detect;
  std::optional<std::uint32_t> proxy_enable;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
  bool operator==(const ProxySettingsSnapshot&) const = default;
};

// Compact JSON, keys in the order above, absent values as null.
std::string serialize_proxy_snapshot(const ProxySettingsSnapshot& s);
// The object (keys missing or null = absent, other keys ignored) or an array of the five values in
// key order. A repeated key, a value of another type, a number that is negative, fractional or
// past 4294967295, or text that is not JSON: nothing.
std::optional<ProxySettingsSnapshot> parse_proxy_snapshot(std::string_view text);

class SystemProxySettings {
 public:
  virtual ~SystemProxySettings() = default;
  virtual SysResult<ProxySettingsSnapshot> read_internet_settings() = 0;
  // Present values set, absent ones removed.
  virtual SysStatus write_internet_settings(const ProxySettingsSnapshot& s) = 0;
  // The PAC address set and automatic detection off; the manual proxy values untouched.
  virtual SysStatus apply_pac_setting(const std::string& url) = 0;
  // The backup's text; nothing when there is none.
  virtual SysResult<std::optional<std::string>> read_proxy_backup() = 0;
  virtual SysStatus write_proxy_backup(const ProxySettingsSnapshot& s) = 0;
  // A missing backup counts as deleted.
  virtual SysStatus delete_proxy_backup() = 0;
  // Tells the desktop that the values changed; brings it in line with them.
  virtual void notify_settings_changed() = 0;
};

// What the desktop is told: brings it in line with the store's current values.
class DesktopProxyHook {
 public:
  virtual ~DesktopProxyHook() = default;
  virtual void sync(const ProxySettingsSnapshot& current) = 0;
};

// GNOME's layer, or null where the schema is not installed.
std::shared_ptr<DesktopProxyHook> gnome_proxy_hook(const std::filesystem::path& dir);
// The file store in `dir`, telling `hook` (may be null) of every change.
std::shared_ptr<SystemProxySettings> file_system_proxy(const std::filesystem::path& dir,
                                                       std::shared_ptr<DesktopProxyHook> hook);
// The file store with GNOME's layer where it exists.
std::shared_ptr<SystemProxySettings> default_system_proxy(const std::filesystem::path& dir);

inline constexpr const char* kSystemProxyFile = "system-proxy.json";
inline constexpr const char* kSystemProxyBackupFile = "system-proxy-backup.json";
inline constexpr const char* kGnomeProxyBackupFile = "gnome-proxy-backup.json";

}  // namespace zul::platform
