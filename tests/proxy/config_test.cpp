/*
 * Checks the rules for a proxy configuration and how it is kept in the settings file. Tables of
 * configurations built by cfg go through normalising and validating, and the built-in presets are
 * counted, scanned for malformed or repeated patterns and expanded into rule lists. The store
 * tests then pass values through a settings file in a temporary directory, where a value of the
 * wrong shape reads as the default and a saved one comes back normalised.
 */
#include "src/proxy/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tests/core/temp_dir.h"

namespace zul {
namespace {

// Passing {} for the outlet means none chosen. The last argument fills preset_id, the
// single-preset field, which counts only when the list is empty.
ProxyConfig cfg(bool enabled, std::optional<std::string> outlet, std::vector<std::string> ids,
                std::optional<std::string> legacy = std::nullopt) {
  ProxyConfig c;
  c.enabled = enabled;
  c.outlet_id = std::move(outlet);
  c.preset_ids = std::move(ids);
  c.preset_id = std::move(legacy);
  return c;
}

const std::string kSteam(kSteamPresetId);
const std::string kEpic(kEpicPresetId);

TEST(ProxyConfigRules, Normalisation) {
  struct Case {
    ProxyConfig in;
    std::vector<std::string> out;
  };
  // Ids are trimmed, ideographic space included, and blanks dropped. Supported presets come first
  // in a fixed order, then unknown ones as first seen, without repeats: b, a, epic, b, steam
  // becomes steam, epic, b, a. Unknown ids are kept here so that validation can name them.
  const std::vector<Case> cases{
      {cfg(false, {}, {" epic-non-download ", "", kSteam, kEpic}), {kSteam, kEpic}},
      {cfg(false, {}, {}, "\u3000steam-non-download "), {kSteam}},
      {cfg(false, {}, {kEpic}, kSteam), {kEpic}},
      {cfg(false, {}, {"other", kEpic}), {kEpic, "other"}},
      {cfg(false, {}, {"b", "a", kEpic, "b", kSteam}), {kSteam, kEpic, "b", "a"}},
      {cfg(false, {}, {"  "}, "  "), {}},
  };
  for (const auto& c : cases) {
    auto n = normalize_proxy_presets(c.in);
    EXPECT_EQ(n.preset_ids, c.out);
    // The single-preset field is cleared even when its value was not used, while the switch and
    // the outlet pass through untouched, padding included.
    EXPECT_FALSE(n.preset_id);
    EXPECT_EQ(n.enabled, c.in.enabled);
    EXPECT_EQ(n.outlet_id, c.in.outlet_id);
  }
}

TEST(ProxyConfigRules, Validation) {
  struct Case {
    ProxyConfig in;
    std::optional<std::string> error;
  };
  // An unsupported preset is an error even with the proxy off. A missing outlet or an empty preset
  // list matters only when it is on, and an outlet of nothing but spaces counts as missing.
  const std::vector<Case> cases{
      {cfg(false, {}, {}), std::nullopt},
      {cfg(false, {}, {"other", kEpic}), "代理配置：不支持的代理预设：other"},
      {cfg(true, "a|b|c", {"other"}), "代理配置：不支持的代理预设：other"},
      {cfg(true, "   ", {kSteam}), "代理配置：请选择代理出口"},
      {cfg(true, {}, {kSteam}), "代理配置：请选择代理出口"},
      {cfg(true, "a|b|c", {}), "代理配置：请选择至少一条代理预设规则"},
      {cfg(true, " a|b|c ", {kSteam}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_proxy_config(c.in), c.error);
}

TEST(ProxyConfigRules, PresetCountsAndExpansion) {
  auto presets = proxy_presets();
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].proxied.size(), 44u);
  EXPECT_EQ(presets[0].direct.size(), 11u);
  EXPECT_EQ(presets[1].proxied.size(), 25u);
  EXPECT_EQ(presets[1].direct.size(), 6u);
  // No pattern twice anywhere; every pattern lower-case host text or "*." and a domain.
  std::set<std::string_view> seen;
  for (const auto& p : presets) {
    for (auto list : {p.proxied, p.direct}) {
      for (auto pat : list) {
        EXPECT_TRUE(seen.insert(pat).second) << pat;
        for (char ch : pat) {
          EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '-' || ch == '*')
              << pat;
        }
      }
    }
  }
  // Direct hosts inside a proxied "*." domain of the same preset: 5 and 5.
  for (const auto& [index, inside] : std::vector<std::pair<int, size_t>>{{0, 5}, {1, 5}}) {
    const auto& p = presets[index];
    size_t n = 0;
    for (auto d : p.direct) {
      for (auto pat : p.proxied) {
        if (pat.substr(0, 2) != "*.") continue;
        auto dom = pat.substr(2);
        // A direct pattern may itself start with "*.", so its bare domain is what gets compared.
        std::string_view host = d.substr(0, 2) == "*." ? d.substr(2) : d;
        // The dot check keeps look-alikes out. For the domain example.com (11 characters),
        // cdn.example.com has 15, and index 15-11-1=3 is the dot; badexample.com ends the same way
        // but has a "d" at index 2.
        if (host == dom || (host.size() > dom.size() && host.ends_with(dom) &&
                            host[host.size() - dom.size() - 1] == '.')) {
          ++n;
          // Stops at the first match, so a direct host covered by two proxied domains still counts
          // once.
          break;
        }
      }
    }
    EXPECT_EQ(n, inside) << p.id;
  }
  // A repeated id adds nothing and the input order does not matter: the totals are 44+25=69
  // proxied and 11+6=17 direct, with the first preset's patterns in front.
  auto rules = expand_proxy_presets(cfg(false, {}, {kEpic, kSteam, kEpic}));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->preset_ids.size(), 2u);
  EXPECT_EQ(rules->proxied_patterns.size(), 69u);
  EXPECT_EQ(rules->direct_patterns.size(), 17u);
  EXPECT_EQ(rules->proxied_patterns.front(), presets[0].proxied.front());
  auto none = expand_proxy_presets(cfg(false, {}, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "代理配置：请选择至少一条代理预设规则");
}

// A stored value with a key given twice reads as unreadable (the default), not as the last value.
TEST(ProxyConfigStore, RepeatedKeyInTheFileReadsAsDefault) {
  testing::TempDir dir;
  std::ofstream(dir.path / "settings.json")
      << R"({"proxyConfig":{"enabled":true,"outletId":"o","presetIds":["epic-non-download"],)"
         R"("outletId":"other"},"theme":{"a":1,"a":2}})";
  // The load itself succeeds despite the repeated keys, in proxyConfig and in the unrelated theme
  // alike; only reading the value falls back.
  auto store = SettingsStore::load(dir.path / "settings.json");
  ASSERT_TRUE(store);
  EXPECT_EQ(load_proxy_config(*store), ProxyConfig{});
  // Once set again the value is the one stored.
  ASSERT_TRUE(save_proxy_config(*store, cfg(false, "o", {kEpic})).success);
  EXPECT_EQ(load_proxy_config(*store), cfg(false, "o", {kEpic}));
}

TEST(ProxyConfigStore, LoadAndSave) {
  testing::TempDir dir;
  auto store = SettingsStore::load(dir.path / "settings.json");
  ASSERT_TRUE(store);
  EXPECT_EQ(load_proxy_config(*store), ProxyConfig{});
  // One field of the wrong type is enough to discard the whole value.
  for (const Json& bad :
       {Json(5), Json::parse(R"({"presetIds":null})"), Json::parse(R"({"enabled":"yes"})")}) {
    ASSERT_TRUE(store->set(kProxyConfigKey, bad));
    EXPECT_EQ(load_proxy_config(*store), ProxyConfig{}) << bad.dump();
  }
  // An array is read by position: enabled, outlet, preset list, single preset. The list is empty
  // here, so the padded single preset is used and trimmed.
  ASSERT_TRUE(store->set(kProxyConfigKey, Json::parse(R"([true, "x", [], " epic-non-download"])")));
  EXPECT_EQ(load_proxy_config(*store), cfg(true, "x", {kEpic}));

  auto r = save_proxy_config(*store, cfg(false, {}, {}));
  EXPECT_TRUE(r.success);
  // A missing outlet is written as an explicit null, and presetId is not written at all.
  EXPECT_EQ(store->get(kProxyConfigKey)->dump(),
            R"({"enabled":false,"outletId":null,"presetIds":[]})");
  // The outlet keeps its spaces in the file although validation accepts it as if trimmed; the
  // single preset loses to the non-empty list.
  r = save_proxy_config(*store, cfg(true, " id ", {kEpic}, kSteam));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(store->get(kProxyConfigKey)->dump(),
            R"({"enabled":true,"outletId":" id ","presetIds":["epic-non-download"]})");
  r = save_proxy_config(*store, cfg(true, {}, {kEpic}));
  EXPECT_EQ(r, CommandResult::failure("代理配置：请选择代理出口"));
}

}  // namespace
}  // namespace zul
