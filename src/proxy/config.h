// The proxy configuration ("proxyConfig" in the settings file) and the built-in rule presets:
// normalising, validating, storing, and expanding the chosen presets into host-pattern lists for
// the PAC script.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records.h"
#include "src/core/replies.h"
#include "src/core/settings.h"

namespace zul {

inline constexpr const char* kProxyConfigKey = "proxyConfig";
inline constexpr std::string_view kSteamPresetId = "steam-non-download";
inline constexpr std::string_view kEpicPresetId = "epic-non-download";

struct ProxyPreset {
  std::string_view id;
  std::span<const std::string_view> proxied;  // through the local proxy
  std::span<const std::string_view> direct;   // always direct; tested first
};

// The two presets, Steam first.
std::span<const ProxyPreset> proxy_presets();

struct ProxyRuleSet {
  std::vector<std::string_view> preset_ids;
  std::vector<std::string_view> proxied_patterns;
  std::vector<std::string_view> direct_patterns;
};

ProxyConfig normalize_proxy_presets(ProxyConfig config);
// Nothing, or the first validation text.
std::optional<std::string> validate_proxy_config(const ProxyConfig& config);
Result<ProxyRuleSet> expand_proxy_presets(const ProxyConfig& config);
Json proxy_config_to_value(const ProxyConfig& config);
Error proxy_preset_unsupported_error(std::string_view id);

// The stored configuration, normalised; a missing or unreadable value is the default.
ProxyConfig load_proxy_config(const SettingsStore& settings);
CommandResult save_proxy_config(SettingsStore& settings, ProxyConfig config);

}  // namespace zul
