// The engine's periodic upkeep on the Scheduler: the server connection task (every 5 s while not
// connected, and at once when the server connection ends), the route idle check, the heartbeats
// (every 3 s, and every 30 s through other peers) and the maintenance start that begins them 3 s
// after the engine starts.
#pragma once

#include <memory>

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

// Runs the first attempt and starts the 5-s chain. It also takes over the channel's report of a
// lost server connection: the engine is then connecting at once and attempts again without
// waiting for the chain, and a connection that cannot be made soon after such a loss is tried
// again every second for a short while, so that a server restart costs seconds, not ticks.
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
void heartbeat_task(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                    PeerDeviceListPtr device_list, Cipher client_cipher, Cipher server_cipher);
void start_heartbeat(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                     PeerDeviceListPtr device_list, Cipher client_cipher);
void route_idle_task(Scheduler& scheduler, ChannelContextPtr context, CurrentDevicePtr device,
                     std::shared_ptr<EngineCallback> callback);

// The server's Ping: flag 0x40, the device-list epoch, encrypted with the server cipher.
Result<std::vector<std::uint8_t>> server_ping_packet(PeerDeviceList& list,
                                                     const Cipher& server_cipher, std::uint32_t src,
                                                     std::uint32_t dst);

}  // namespace wexo
