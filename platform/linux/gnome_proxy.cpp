// GNOME's proxy settings through GSettings (org.gnome.system.proxy): while this client's PAC
// address is in the store, GNOME is set to mode "auto" with it; the user's own mode and address
// are kept in gnome-proxy-backup.json ({"mode": text, "autoconfigUrl": text}) and put back
// when the address leaves the store, also by start-up recovery after a crash.
#include <gio/gio.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/system_proxy.h"

namespace zul::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectDeleter>;

std::string get_string(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

struct GnomeValues {
  std::string mode;
  std::string autoconfig_url;
};

std::optional<GnomeValues> parse_backup(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto mode = j.find("mode");
  auto url = j.find("autoconfigUrl");
  if (mode == j.end() || url == j.end() || !mode->is_string() || !url->is_string()) {
    return std::nullopt;
  }
  return GnomeValues{mode->get<std::string>(), url->get<std::string>()};
}

class GnomeProxyHook : public DesktopProxyHook {
 public:
  explicit GnomeProxyHook(std::filesystem::path dir) : backup_(dir / kGnomeProxyBackupFile) {}

  void sync(const ProxySettingsSnapshot& current) override {
    std::lock_guard lock(mutex_);
    SettingsPtr settings(g_settings_new(kSchema));
    if (!settings) return;
    GSettings* s = settings.get();
    auto backup_text = read_small_file(backup_);
    std::optional<GnomeValues> backup;
    if (backup_text && *backup_text) backup = parse_backup(**backup_text);

    if (current.auto_config_url && is_own_pac_url(*current.auto_config_url)) {
      if (!backup) {
        GnomeValues own{get_string(s, "mode"), get_string(s, "autoconfig-url")};
        // Our own address left behind without a backup is never taken for the user's.
        if (is_own_pac_url(own.autoconfig_url)) own = GnomeValues{"none", ""};
        nlohmann::ordered_json j = {{"mode", own.mode}, {"autoconfigUrl", own.autoconfig_url}};
        if (!write_file_atomically(backup_, j.dump())) return;
      }
      g_settings_set_string(s, "autoconfig-url", current.auto_config_url->c_str());
      g_settings_set_string(s, "mode", "auto");
      g_settings_sync();
      return;
    }
    if (backup) {
      if (!g_settings_set_string(s, "mode", backup->mode.c_str())) {
        g_settings_set_string(s, "mode", "none");
      }
      g_settings_set_string(s, "autoconfig-url", backup->autoconfig_url.c_str());
      g_settings_sync();
      (void)remove_file(backup_);
      return;
    }
    if (is_own_pac_url(get_string(s, "autoconfig-url"))) {
      g_settings_set_string(s, "autoconfig-url", "");
      if (get_string(s, "mode") == "auto") g_settings_set_string(s, "mode", "none");
      g_settings_sync();
    }
  }

 private:
  std::filesystem::path backup_;
  std::mutex mutex_;  // one sync at a time, so the backup is written once
};

}  // namespace

std::shared_ptr<DesktopProxyHook> gnome_proxy_hook(const std::filesystem::path& dir) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return nullptr;
  g_settings_schema_unref(schema);
  return std::make_shared<GnomeProxyHook>(dir);
}

}  // namespace zul::platform
