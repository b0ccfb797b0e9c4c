/*
 * Drives RuntimeStateStore through its setters and engine snapshots, and checks both the record it
 * holds and the events it sends to a FakeApp. Most tests count events: a call that changes the
 * record adds one, and a repeat with equal values adds none. The connection tests also depend on
 * call order, since set_connected, apply_engine_state and mark_disconnected all work on the same
 * connection fields.
 */
#include <gtest/gtest.h>

#include "src/core/runtime_state.h"
#include "tests/core/fake_app.h"

namespace zul {
namespace {

// Attaches the handle before the test body runs. Attaching emits nothing, so the event count
// starts at 0 and the tests can use exact totals.
struct Fixture : ::testing::Test {
  Fixture() { store.set_app_handle(app); }
  size_t events() { return app->event_count(); }
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  RuntimeStateStore store;
};

// Builds an engine report by hand. A null status leaves the field unset, as in the failure reports
// below, and a missing ip stays unset so that tests can check what the store does without one.
WexoInfo snapshot(bool success, const char* status, std::vector<PeerDevice> peers = {},
                  std::optional<std::string> ip = std::nullopt) {
  WexoInfo w;
  w.success = success;
  if (status) w.status = status;
  w.other_devices = std::move(peers);
  w.current_ip = std::move(ip);
  return w;
}

// Fixes the default record as exact text: unset fields are written as null rather than left out,
// and the key order counts.
TEST(AppRuntimeStateJson, InitialRecord) {
  EXPECT_EQ(AppRuntimeState{}.to_json().dump(),
            R"({"clientVersion":"0.4.7-beta","deviceName":"","servers":[],"isConnected":false,)"
            R"("connectedTime":null,"connectedServerId":null,"connectedServerName":null,)"
            R"("connectedIp":null,"wexoDevices":[],"wexoConnectedStatus":"disconnected",)"
            R"("isManualDisconnect":false,"hasTriedAutoConnectOnStartup":false,)"
            R"("hasManuallyDisconnectedThisSession":false,"latestClientVersion":null,)"
            R"("publishedServices":[],"serviceCatalogError":null,"serviceCatalogUpdatedAt":null,)"
            R"("connectionNotice":null})");
}

TEST_F(Fixture, SettersEmitOnlyOnChangeWithTheWholeRecord) {
  store.set_device_name("pc");
  store.set_device_name("pc");
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(app->events.back().first, "app-runtime-state-updated");
  // All 18 keys of the initial record are there although only the device name changed, so a
  // receiver can replace its whole copy.
  EXPECT_EQ(app->events.back().second.size(), 18u);
  EXPECT_EQ(app->events.back().second["deviceName"], "pc");

  std::vector<ServerSummary> a{{"1", "one", std::nullopt}, {"2", "two", "t"}};
  store.set_servers(a);
  store.set_servers(a);
  EXPECT_EQ(events(), 2u);
  store.set_servers({a[1], a[0]});  // same entries, other order: a change
  EXPECT_EQ(events(), 3u);
  EXPECT_EQ(app->events.back().second["servers"].dump(),
            R"([{"server_id":"2","server_name":"two","last_updated":"t"},)"
            R"({"server_id":"1","server_name":"one"}])");

  store.set_has_tried_auto_connect_state(true);
  store.set_has_tried_auto_connect_state(true);
  EXPECT_EQ(events(), 4u);

  // The version is already unset, so this is no change and the count stays at 4.
  store.set_latest_client_version(std::nullopt);
  EXPECT_EQ(events(), 4u);
  store.set_latest_client_version(LatestClientVersion{"1.0", "u1"});
  // Same version but another URL: the whole entry is compared, so this is a change and the count
  // goes from 4 to 6 over the two calls.
  store.set_latest_client_version(LatestClientVersion{"1.0", "u2"});
  EXPECT_EQ(events(), 6u);
}

TEST_F(Fixture, StaleNodeListReplyDoesNotReplaceANewerOne) {
  std::vector<ServerSummary> old_list{{"1", "old", std::nullopt}};
  std::vector<ServerSummary> new_list{{"2", "new", std::nullopt}};
  // The numbers must be taken in this order: a reply is judged by when its request was numbered,
  // not by when it arrives.
  auto slow = store.next_servers_request();
  auto fast = store.next_servers_request();
  store.set_servers(new_list, fast);
  store.set_servers(old_list, slow);  // the slow reply arrives last
  EXPECT_EQ(store.snapshot().servers, new_list);
  // Only the newer list made an event; the stale one was dropped without any.
  EXPECT_EQ(events(), 1u);
  // A later request's reply applies again.
  auto later = store.next_servers_request();
  store.set_servers(old_list, later);
  EXPECT_EQ(store.snapshot().servers, old_list);
}

// The current flag follows each call, while the session flag stays true once a manual disconnect
// has happened. Setting true and then false gives two events; the second false changes neither
// flag and gives none.
TEST_F(Fixture, ManualDisconnectLatch) {
  store.set_manual_disconnect_state(true);
  store.set_manual_disconnect_state(false);
  auto s = store.snapshot();
  EXPECT_FALSE(s.is_manual_disconnect);
  EXPECT_TRUE(s.has_manually_disconnected_this_session);
  EXPECT_EQ(events(), 2u);
  store.set_manual_disconnect_state(false);
  EXPECT_EQ(events(), 2u);
}

// One connection from connect to reset. Each step builds on the fields left by the one before, so
// the order of the calls matters.
TEST_F(Fixture, ConnectionLifecycle) {
  store.set_connected("id", "node", "198.51.100.7");
  auto first = store.snapshot();
  EXPECT_TRUE(first.is_connected);
  EXPECT_EQ(first.wexo_connected_status, ConnectionStatus::Connected);
  ASSERT_TRUE(first.connected_time);

  // A connected snapshot keeps the time set by the connect.
  store.apply_engine_state(snapshot(true, "connected", {{"b", "198.51.100.8", "1", "9"}}));
  auto second = store.snapshot();
  EXPECT_EQ(second.connected_time, first.connected_time);
  EXPECT_EQ(second.connected_ip, "198.51.100.7");  // no IP in the snapshot: kept
  // ASSERT, because the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(second.wexo_devices.size(), 1u);
  // The fourth value of PeerDevice is the latency, held as text; in the reply JSON the same value
  // is called "ping".
  EXPECT_EQ(second.wexo_devices[0].latency, "9");

  // Connecting keeps isConnected.
  store.apply_engine_state(snapshot(true, "connecting"));
  EXPECT_TRUE(store.snapshot().is_connected);
  EXPECT_EQ(store.snapshot().wexo_connected_status, ConnectionStatus::Connecting);

  // Connecting for the same node again still emits (the time is stamped anew) and an absent IP
  // clears the known one.
  size_t before = events();
  store.set_connected("id", "node", std::nullopt);
  EXPECT_GT(events(), before);
  EXPECT_FALSE(store.snapshot().connected_ip);

  // A report without success ends the connection: the flag, the server id and the status all go
  // back to their disconnected values.
  store.apply_engine_state(snapshot(false, nullptr));
  auto reset = store.snapshot();
  EXPECT_FALSE(reset.is_connected);
  EXPECT_FALSE(reset.connected_server_id);
  EXPECT_EQ(reset.wexo_connected_status, ConnectionStatus::Disconnected);
  // The record is already reset, so neither another failed report nor mark_disconnected finds
  // anything to change.
  before = events();
  store.apply_engine_state(snapshot(false, nullptr));
  store.mark_disconnected();
  EXPECT_EQ(events(), before);
}

// The weak-configuration line lives as long as the connection it was stated for.
TEST_F(Fixture, ConnectionNoticeFollowsTheConnection) {
  store.set_connected("id", "node", "198.51.100.7", "安全提示：网络密码为空，任何人都能算出密钥");
  EXPECT_EQ(app->events.back().second["connectionNotice"],
            "安全提示：网络密码为空，任何人都能算出密钥");
  // The engine report carries no notice and must not clear the one given at connect.
  store.apply_engine_state(snapshot(true, "connected"));
  EXPECT_TRUE(store.snapshot().connection_notice);
  store.set_connected("id", "node", "198.51.100.7");  // the next connection is not weak
  EXPECT_FALSE(store.snapshot().connection_notice);
  EXPECT_TRUE(app->events.back().second["connectionNotice"].is_null());
  store.set_connected("id", "node", "198.51.100.7", "安全提示：节点间流量未加密");
  store.mark_disconnected();
  EXPECT_FALSE(store.snapshot().connection_notice);
}

// Here the engine reports a connection with no set_connected before it. "connecting" already takes
// the IP but leaves the time unset; the first "connected" stamps the time, and a repeat keeps it.
TEST_F(Fixture, EngineStateWithoutConnectStampsTimeOnce) {
  store.apply_engine_state(snapshot(true, "connecting", {}, "198.51.100.9"));
  EXPECT_FALSE(store.snapshot().connected_time);
  EXPECT_EQ(store.snapshot().connected_ip, "198.51.100.9");
  store.apply_engine_state(snapshot(true, "connected"));
  auto t = store.snapshot().connected_time;
  ASSERT_TRUE(t);
  size_t before = events();
  store.apply_engine_state(snapshot(true, "connected"));
  EXPECT_EQ(store.snapshot().connected_time, t);
  EXPECT_EQ(events(), before);  // an unchanged snapshot produces no event
  // An unknown status text is treated as disconnected.
  store.apply_engine_state(snapshot(true, "Connected"));
  // The match is case-sensitive: "Connected" is not "connected", so even a successful report ends
  // the connection.
  EXPECT_FALSE(store.snapshot().is_connected);
}

TEST_F(Fixture, ServiceCatalogFields) {
  PublishedServiceCatalogItem item;
  item.service_id = "s";
  item.endpoints = {"e"};
  store.set_service_catalog({item}, 5);
  // Taken after the first call, so the totals below count only what follows: n + 1 for the first
  // error, n + 2 for a different one, n + 3 for the clear.
  size_t n = events();
  store.set_service_catalog({item}, 5);
  EXPECT_EQ(events(), n);
  store.set_service_catalog_error("boom");
  store.set_service_catalog_error("boom");
  EXPECT_EQ(events(), n + 1);
  // Setting an error also empties the list, so old services are not shown beside it.
  EXPECT_TRUE(store.snapshot().published_services.empty());
  store.set_service_catalog_error("other");
  EXPECT_EQ(events(), n + 2);
  store.clear_service_catalog();
  store.clear_service_catalog();
  EXPECT_EQ(events(), n + 3);
}

// A change made before a handle is attached is kept but not announced, and attaching does not
// announce it either. It reaches the app with the next change, because each event carries the
// whole record.
TEST(RuntimeStateStore, NoHandleNoEventThenFirstEventCarriesEarlierChanges) {
  RuntimeStateStore store;
  store.set_device_name("early");
  auto app = std::make_shared<testing::FakeApp>();
  store.set_app_handle(app);
  EXPECT_EQ(app->event_count(), 0u);
  store.set_manual_disconnect_state(true);
  ASSERT_EQ(app->event_count(), 1u);
  EXPECT_EQ(app->events[0].second["deviceName"], "early");

  // A failed emit leaves the change in the record.
  app->fail_emit = true;
  store.set_device_name("later");
  EXPECT_EQ(store.snapshot().device_name, "later");
}

// Copying a store copies access to one record, not the record itself, so a change made through one
// copy is seen through the other.
TEST(RuntimeStateStore, CopiesShareTheRecord) {
  RuntimeStateStore a;
  RuntimeStateStore b = a;
  a.set_device_name("x");
  EXPECT_EQ(b.snapshot().device_name, "x");
}

}  // namespace
}  // namespace zul
