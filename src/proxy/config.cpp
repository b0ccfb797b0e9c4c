/*
 * Keeps the proxy configuration in one normal form and turns its preset ids into host patterns.
 * Loading, saving, validating and expanding all pass through normalize_proxy_presets, so they
 * agree on the order and uniqueness of the ids. Saving validates before it writes, and validation
 * of an enabled configuration tries the same expansion that produces the rule set. The preset
 * tables are constant, and the rule set holds views into them instead of copies.
 */
#include "src/proxy/config.h"

#include <algorithm>
#include <array>

#include "src/config/json_text.h"
#include "src/core/command_args.h"

namespace zul {
namespace {

using P = std::string_view;

// The store's non-download hosts: nine web domains (each as "*." and bare), five image and store
// hosts on a CDN, and seven kinds of static content at three CDN providers.
constexpr std::array<P, 44> kSteamProxied{"*.steampowered.com",
                                          "steampowered.com",
                                          "*.steamcommunity.com",
                                          "steamcommunity.com",
                                          "*.steamusercontent.com",
                                          "steamusercontent.com",
                                          "*.steam-chat.com",
                                          "steam-chat.com",
                                          "*.steam.tv",
                                          "steam.tv",
                                          "*.steamstatic.com",
                                          "steamstatic.com",
                                          "*.valvesoftware.com",
                                          "valvesoftware.com",
                                          "*.steamgames.com",
                                          "steamgames.com",
                                          "*.steamdeck.com",
                                          "steamdeck.com",
                                          "steamcdn-a.akamaihd.net",
                                          "steamstore-a.akamaihd.net",
                                          "steamcommunity-a.akamaihd.net",
                                          "steamuserimages-a.akamaihd.net",
                                          "steamavatar-a.akamaihd.net",
                                          "store.akamai.steamstatic.com",
                                          "store.cloudflare.steamstatic.com",
                                          "store.fastly.steamstatic.com",
                                          "community.akamai.steamstatic.com",
                                          "community.cloudflare.steamstatic.com",
                                          "community.fastly.steamstatic.com",
                                          "cdn.akamai.steamstatic.com",
                                          "cdn.cloudflare.steamstatic.com",
                                          "cdn.fastly.steamstatic.com",
                                          "avatars.akamai.steamstatic.com",
                                          "avatars.cloudflare.steamstatic.com",
                                          "avatars.fastly.steamstatic.com",
                                          "shared.akamai.steamstatic.com",
                                          "shared.cloudflare.steamstatic.com",
                                          "shared.fastly.steamstatic.com",
                                          "clan.akamai.steamstatic.com",
                                          "clan.cloudflare.steamstatic.com",
                                          "clan.fastly.steamstatic.com",
                                          "video.akamai.steamstatic.com",
                                          "video.cloudflare.steamstatic.com",
                                          "video.fastly.steamstatic.com"};

// Downloads and content servers stay direct: four domains (each as "*." and bare) and three
// exact hosts (client download, content origin, client configuration).
constexpr std::array<P, 11> kSteamDirect{"*.steamcontent.com",
                                         "steamcontent.com",
                                         "*.steamserver.net",
                                         "steamserver.net",
                                         "*.download.steampowered.com",
                                         "download.steampowered.com",
                                         "*.steampipe.akamaized.net",
                                         "steampipe.akamaized.net",
                                         "client-download.steampowered.com",
                                         "content-origin.steampowered.com",
                                         "clientconfig.akamai.steamstatic.com"};

// Five "*." domains (store, three service subdomains, captcha), two engine CDN hosts and 18
// exact service hosts.
constexpr std::array<P, 25> kEpicProxied{
    "*.epicgames.com",
    "*.ol.epicgames.com",
    "*.on.epicgames.com",
    "*.store.epicgames.com",
    "*.hcaptcha.com",
    "cdn1.unrealengine.com",
    "cdn2.unrealengine.com",
    "launcher-public-service-prod06.ol.epicgames.com",
    "store.epicgames.com",
    "account-public-service-prod.ol.epicgames.com",
    "catalog-public-service-prod06.ol.epicgames.com",
    "friends-public-service-prod.ol.epicgames.com",
    "entitlement-public-service-prod08.ol.epicgames.com",
    "orderprocessor-public-service-ecomprod01.ol.epicgames.com",
    "profile-public-service-prod.ol.epicgames.com",
    "lightswitch-public-service-prod06.ol.epicgames.com",
    "library-service.live.use1a.on.epicgames.com",
    "xmpp-service-prod.ol.epicgames.com",
    "datarouter.ol.epicgames.com",
    "static-assets-prod.epicgames.com",
    "js.hcaptcha.com",
    "www.epicgames.com",
    "store-site-backend-static.ak.epicgames.com",
    "egs-platform-service.store.epicgames.com",
    "launcher-website-prod07.ol.epicgames.com"};

// Five of these hosts also fit "*.epicgames.com" in the proxied list. Both lists go into the rule
// set as they are; the overlap is not resolved here.
constexpr std::array<P, 6> kEpicDirect{
    "download.epicgames.com",        "download2.epicgames.com",
    "download3.epicgames.com",       "download4.epicgames.com",
    "fastly-download.epicgames.com", "epicgames-download1.akamaized.net"};

// Adding a preset takes an entry here. Its position does not set the order of the rules; that
// comes from normalize_proxy_presets.
const std::array<ProxyPreset, 2> kPresets{{
    {kSteamPresetId, kSteamProxied, kSteamDirect},
    {kEpicPresetId, kEpicProxied, kEpicDirect},
}};

// Exact, case-sensitive match, so the id must be trimmed already. The pointer refers to constant
// data that lives as long as the program; an unknown id gives null.
const ProxyPreset* find_preset(std::string_view id) {
  for (const auto& p : kPresets) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Keeps the order of first insertion and compares contents, not addresses. Only the view is
// stored, so the characters behind it must outlive the list.
void append_unique(std::vector<std::string_view>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::span<const ProxyPreset> proxy_presets() {
  return kPresets;
}

Error proxy_preset_unsupported_error(std::string_view id) {
  return Error("代理配置：不支持的代理预设：" + std::string(id));
}

// Produces trimmed, unique ids with Steam first, Epic second and the rest in their given order.
// For example, {X, Epic, " Steam ", X} is trimmed and reduced to {X, Epic, Steam}, then ordered to
// {Steam, Epic, X}. Unknown ids are kept so that validation can name them. Normalizing the result
// again changes nothing, so callers may repeat it.
ProxyConfig normalize_proxy_presets(ProxyConfig config) {
  std::vector<std::string> ids;
  for (const auto& raw : config.preset_ids) {
    auto t = json_text::trim_unicode(raw);
    if (!t.empty()) ids.push_back(std::move(t));
  }
  // The single id counts only when the list holds nothing but blanks or is empty; otherwise it is
  // ignored.
  if (ids.empty() && config.preset_id) {
    auto t = json_text::trim_unicode(*config.preset_id);
    if (!t.empty()) ids.push_back(std::move(t));
  }
  std::vector<std::string> unique;
  for (auto& id : ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  // A stable partition moves the matching id to the front without disturbing the order of the
  // others.
  std::stable_partition(unique.begin(), unique.end(),
                        [](const std::string& id) { return id == kSteamPresetId; });
  // The second partition starts behind Steam, so Epic cannot move ahead of it. Without Steam this
  // is the start of the list.
  auto after_steam = std::find_if(unique.begin(), unique.end(),
                                  [](const std::string& id) { return id != kSteamPresetId; });
  std::stable_partition(after_steam, unique.end(),
                        [](const std::string& id) { return id == kEpicPresetId; });
  config.preset_ids = std::move(unique);
  // The list is now the only source; a usable single id has already been moved into it.
  config.preset_id.reset();
  return config;
}

// All or nothing: one unknown id fails the whole expansion, and so does an empty list. Patterns
// follow the normalized preset order, and one that occurs in several presets is kept once.
Result<ProxyRuleSet> expand_proxy_presets(const ProxyConfig& config) {
  ProxyConfig c = normalize_proxy_presets(config);
  if (c.preset_ids.empty()) return fail("代理配置：请选择至少一条代理预设规则");
  ProxyRuleSet rules;
  for (const auto& id : c.preset_ids) {
    const ProxyPreset* p = find_preset(id);
    if (!p) return fail(proxy_preset_unsupported_error(id));
    // Takes the id from the preset table, not from the loop variable: id belongs to the local copy
    // c, and a view of it would dangle after the return.
    append_unique(rules.preset_ids, p->id);
    for (auto pat : p->proxied) append_unique(rules.proxied_patterns, pat);
    for (auto pat : p->direct) append_unique(rules.direct_patterns, pat);
  }
  return rules;
}

// Returns the error text, or nullopt when the configuration is acceptable. Unknown ids are refused
// even while the proxy is disabled; the outlet and at least one preset are demanded only when it
// is enabled.
std::optional<std::string> validate_proxy_config(const ProxyConfig& config) {
  ProxyConfig c = normalize_proxy_presets(config);
  for (const auto& id : c.preset_ids) {
    if (!find_preset(id)) return proxy_preset_unsupported_error(id).message();
  }
  // A disabled configuration may be incomplete, so it can be saved without an outlet or presets.
  if (!c.enabled) return std::nullopt;
  if (!c.outlet_id || json_text::trim_unicode(*c.outlet_id).empty())
    return "代理配置：请选择代理出口";
  // The ids were checked above, so the failure left to find here is an empty preset list.
  if (auto r = expand_proxy_presets(c); !r) return r.error().message();
  return std::nullopt;
}

Json proxy_config_to_value(const ProxyConfig& config) {
  return config.to_json();
}

// Does not report failure: a missing or unreadable record leaves the default configuration in
// place, and the stored value is not changed.
ProxyConfig load_proxy_config(const SettingsStore& settings) {
  ProxyConfig config;
  if (auto v = settings.get(kProxyConfigKey)) {
    if (auto r = read_proxy_config(*v, settings.repeated_keys(kProxyConfigKey))) {
      config = std::move(*r);
    }
  }
  return normalize_proxy_presets(std::move(config));
}

// Normalizes first, so the stored form is the one that was validated. A refused configuration
// returns before the write and leaves the settings as they were.
CommandResult save_proxy_config(SettingsStore& settings, ProxyConfig config) {
  config = normalize_proxy_presets(std::move(config));
  if (auto e = validate_proxy_config(config)) return CommandResult::failure(*e);
  // The store's own error is not passed on; the caller gets a fixed text that points to the file
  // permissions.
  if (auto r = settings.set(kProxyConfigKey, proxy_config_to_value(config)); !r) {
    return CommandResult::failure("代理配置：保存配置失败，请检查设置文件权限");
  }
  return CommandResult::ok();
}

}  // namespace zul
