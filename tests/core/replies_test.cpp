/*
 * Pins the JSON text of the reply records with one table: each row builds a record, turns it into
 * Json and gives the exact text expected from dump(). Because whole strings are compared, the key
 * names, their order, and whether an unset value is null or left out are all part of what is
 * checked. A new field in one of these records that reaches its JSON therefore needs its row
 * changed too.
 */
#include <gtest/gtest.h>

#include "src/core/replies.h"

namespace zul {
namespace {

TEST(ReplyRecords, Shapes) {
  // Filled by position, so the order of the fields in the struct matters here. The endpoints are
  // empty, the proxy is unset and 7 is the update time, which gives "endpoints":[], no proxy key
  // and "updatedAt":7 in the catalog row.
  PublishedServiceCatalogItem item{"s1", "node", "pc", "198.51.100.2", "svc", "Web",
                                   "d",  "http", {},   std::nullopt,   7};
  // A copy, so the endpoints and proxy set below do not reach the catalog row built from item.
  PublishedServiceCatalogItem with_proxy = item;
  with_proxy.endpoints = {"a:1"};
  // The two flags are tcp and then udp: the row for it expects "tcp":true and "udp":false.
  with_proxy.proxy = ProxyMetadata{"socks5", "h", 1080, true, false};

  struct Case {
    Json value;
    const char* expected;
  };
  // Unset values are not handled alike. PingResult{} gives "ping":null but has no error or timeout
  // key, and ProxyConfig{} gives "outletId":null, while an unset catalog update time is left out.
  // The fourth value of ProxyConfig, "legacy", does not appear in its JSON at all.
  const std::vector<Case> cases = {
      {CommandResult::ok().to_json(), R"({"success":true})"},
      {CommandResult::failure("x").to_json(), R"({"success":false,"error":"x"})"},
      {PingResult{}.to_json(), R"({"success":false,"ping":null})"},
      {PingResult{true, 12, std::nullopt, false}.to_json(), R"({"success":true,"ping":12})"},
      {PingResult{false, std::nullopt, "t", true}.to_json(),
       R"({"success":false,"ping":null,"error":"t","timeout":true})"},
      {SpeedTestResult{true, {}, 0, 0, 0, 0, std::nullopt}.to_json(),
       R"({"success":true,"results":[],"totalServers":0,"successCount":0,"timeoutCount":0,"failCount":0})"},
      {SpeedTestEntry{"n", std::nullopt, "e", true}.to_json(),
       R"({"serverId":"n","ping":null,"error":"e","timeout":true})"},
      {ServiceCatalogResult{true, {}, std::nullopt, std::nullopt}.to_json(),
       R"({"success":true,"services":[]})"},
      {ServiceCatalogResult{true, {item}, 9, std::nullopt}.to_json(),
       R"({"success":true,"services":[{"serverId":"s1","serverName":"node",)"
       R"("publisherDeviceName":"pc","publisherZulIp":"198.51.100.2","serviceId":"svc",)"
       R"("serviceName":"Web","description":"d","accessMode":"http","endpoints":[],)"
       R"("updatedAt":7}],"updatedAt":9})"},
      {with_proxy.to_json()["proxy"],
       R"({"protocol":"socks5","host":"h","port":1080,"tcp":true,"udp":false})"},
      {WexoInfo{}.to_json(), R"({"success":false,"other_devices":[]})"},
      {WexoInfo{
           true, "connected", {{"b", "198.51.100.3", "1.2", "9999"}}, "198.51.100.2", std::nullopt}
           .to_json(),
       R"({"success":true,"status":"connected","other_devices":[{"device_name":"b",)"
       R"("ip":"198.51.100.3","version":"1.2","ping":"9999"}],"current_ip":"198.51.100.2"})"},
      {ProxyConfig{}.to_json(), R"({"enabled":false,"outletId":null,"presetIds":[]})"},
      {ProxyConfig{true, "o", {"a"}, "legacy"}.to_json(),
       R"({"enabled":true,"outletId":"o","presetIds":["a"]})"},
      {UpdateStatusResult{true, false, std::nullopt, std::nullopt}.to_json(),
       R"({"success":true,"updateAvailable":false})"},
      {UpdateStatusResult{true, true, UpdateInfo{"a", "b", "c"}, std::nullopt}.to_json(),
       R"({"success":true,"updateAvailable":true,"updateInfo":)"
       R"({"currentVersion":"a","latestVersion":"b","downloadUrl":"c"}})"},
      {ConnectServerResult{true, false, "1", "n", "198.51.100.2", std::nullopt}.to_json(),
       R"({"success":true,"previousConnectionStopped":false,"serverId":"1","serverName":"n","ip":"198.51.100.2"})"},
      {StartWexoResult{false, std::nullopt, "e"}.to_json(), R"({"success":false,"error":"e"})"},
      {KillAllResult{true, true, std::nullopt}.to_json(), R"({"success":true,"killed":true})"},
      {OutletTestResult{false, std::nullopt, "e"}.to_json(), R"({"success":false,"error":"e"})"},
      {UpdateCheckResult{true, false, "0.4.7-beta", std::nullopt, std::nullopt, std::nullopt}
           .to_json(),
       R"({"success":true,"updateAvailable":false,"currentVersion":"0.4.7-beta"})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows every
  // reply whose text changed.
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.expected);
}

}  // namespace
}  // namespace zul
