// The engine's periodic upkeep on the Scheduler: the server connection task (every 5 s while not
// connected, and at once when the server connection ends), the route idle check, the heartbeats
// (every 3 s, and every 30 s through other peers) and the maintenance start that begins them 3 s
// after the engine starts.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "engine/channel/context.h"
#include "engine/channel/sender.h"
#include "engine/cipher/cipher.h"
#include "engine/core/callback.h"
#include "engine/core/device.h"
#include "engine/handle/handshaker.h"
#include "engine/util/scheduler.h"
#include "engine/util/stop_manager.h"

namespace wexo {

struct NatUpkeep;

struct ConnectTaskState {
  ChannelContextPtr context;
  CurrentDevicePtr current_device;
  BaseConfigInfo config_info;
  ConnectRequestSender connect_request_sender;
  ConnectRequestSender ws_connect;
  std::shared_ptr<EngineCallback> callback;
  std::uint64_t count = 0;
  Handshaker handshaker;
};

// When the connection attempts of one outage (from the first loss of the server connection to
// the next time the device is seen registered) are due. The first one follows the loss at once,
// spread over a fraction of a second; for the first seconds of the outage the gap is a second,
// then it grows by half at each attempt up to the 5-s step of the chain. Every gap has a random
// part, so that members that lost the same server at the same moment do not come back to it in
// the same moment, each with its own handshake. Times are nanoseconds of one monotonic clock.
// Thread-safe: losses are reported on the channel threads.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::nanoseconds kFirstSpread = std::chrono::milliseconds(250);
  static constexpr std::chrono::nanoseconds kFastGap = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kFastPhase = std::chrono::seconds(3);
  static constexpr std::chrono::nanoseconds kMaxGap = std::chrono::seconds(5);

  // A loss at `now`: the outage begins unless one is under way; later losses do not move it.
  void lost(std::int64_t now);
  // The device is registered again: the outage is over.
  void connected() { since_.store(0); }
  bool in_outage() const { return since_.load() != 0; }
  std::int64_t outage_since() const { return since_.load(); }
  // The gap between two attempts `elapsed` into an outage, `u` in [0, 1) drawn at random: the
  // whole gap is at most kMaxGap and at least half of it.
  static std::chrono::nanoseconds gap(std::chrono::nanoseconds elapsed, double u);
  // How long from `now` the next attempt should wait, the last one having been made at
  // `last_attempt` (0 for never).
  std::chrono::nanoseconds next_delay(std::int64_t now, std::int64_t last_attempt, double u) const;

 private:
  std::atomic<std::int64_t> since_{0};
};

// Counts the heartbeat pings to the server that went unanswered: a ping counts as missed when
// the next heartbeat finds nothing heard from the server since it was sent. Two missed in a row
// mean the connection is gone even though it did not end (a dropped path, a frozen server), long
// before its route falls idle.
class ServerReplyWatch {
 public:
  static constexpr std::size_t kMissedForLoss = 2;
  // One heartbeat at `now` sent a ping on the server connection `key`; `heard` is when the
  // server was last heard from on it (none: not at all). True when this finds kMissedForLoss
  // pings missed; the count then starts again.
  bool ping_sent(const RouteKey& key, std::int64_t now, std::optional<std::int64_t> heard);
  // No ping to count (not registered, or the ping did not go out).
  void reset();

 private:
  std::optional<RouteKey> key_;
  std::vector<std::int64_t> pending_;  // send times of pings not answered yet, oldest first
};

// Runs the first attempt and starts the 5-s chain. It also takes over the channel's report of a
// lost server connection: the engine is then connecting at once and attempts again without
// waiting for the chain, and a connection that cannot be made soon after such a loss is tried
// again on the ReconnectBackoff schedule for a short while, so that a server restart costs
// seconds, not ticks.
void server_connect_task(Scheduler& scheduler, ConnectTaskState state);

CurrentDeviceInfo reresolve_server_address(CurrentDeviceCell& cell, const BaseConfigInfo& config,
                                           LocalInterface interface);

struct MaintainState {
  ChannelContextPtr context;
  CurrentDevicePtr current_device;
  PeerDeviceListPtr device_list;
  Cipher client_cipher;
  Cipher server_cipher;
  std::shared_ptr<EngineCallback> callback;
  // The NAT upkeep (address requests, punching, status report); none in tests of the rest.
  std::shared_ptr<NatUpkeep> nat;
  std::shared_ptr<StopManager> stop_manager;
};

void start_maintain_tasks(Scheduler& scheduler, MaintainState state);
// `watch` carries the count of unanswered server pings from run to run (a new one when none).
void heartbeat_task(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                    PeerDeviceListPtr device_list, Cipher client_cipher, Cipher server_cipher,
                    std::shared_ptr<ServerReplyWatch> watch = nullptr);
void start_heartbeat(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                     PeerDeviceListPtr device_list, Cipher client_cipher);
void route_idle_task(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                     std::shared_ptr<EngineCallback> callback);

// The server's Ping: flag 0x40, the device-list epoch, encrypted with the server cipher.
Result<std::vector<std::uint8_t>> server_ping_packet(PeerDeviceList& list,
                                                     const Cipher& server_cipher, std::uint32_t src,
                                                     std::uint32_t dst);

}  // namespace wexo
