// The NAT side of a running engine: one NatTest whose copies the receive path, the punch workers
// and the upkeep chains share; the punch job hand-off; the "natTest" and "punch" threads; and the
// starts of the address requests, the status report, the NAT re-test and the punch negotiation
// over the engine's channel, scheduler and device state.
#pragma once

#include <memory>

#include "engine/channel/channel.h"
#include "engine/channel/context.h"
#include "engine/channel/punch_io.h"
#include "engine/cipher/cipher.h"
#include "engine/core/config.h"
#include "engine/core/device.h"
#include "engine/handle/nat_peer.h"
#include "engine/nat/nat.h"
#include "engine/nat/punch.h"
#include "engine/nat/punch_jobs.h"
#include "engine/nat/upkeep.h"
#include "engine/util/scheduler.h"
#include "engine/util/stop_manager.h"

namespace wexo {

struct NatUpkeep {
  NatTest nat;
  std::shared_ptr<PunchHandoff> handoff;
  std::shared_ptr<PunchSender> sender;
  std::shared_ptr<NatPeer> peer;
  std::shared_ptr<PunchWorkers> workers;
  std::shared_ptr<NatRetestThreads> retest;
  // Built once the channel runs (the punch plan sends through its TCP connect queue).
  std::optional<Punch> punch;

  // Stops the NAT threads and waits for them; nothing sends, binds or switches afterwards.
  void join();
};
using NatUpkeepPtr = std::shared_ptr<NatUpkeep>;

// `udp_ports` are the IPv4 main sockets' local ports, `tcp_port` the listener's.
NatUpkeepPtr nat_upkeep_new(const Config& config, std::vector<std::uint16_t> udp_ports,
                            std::uint16_t tcp_port, std::shared_ptr<StopManager> stop_manager);

// The punch plan over the running channel.
void nat_upkeep_attach_channel(NatUpkeep& nat, ChannelContextPtr ctx,
                               ConnectRequestSender tcp_connect, CurrentDevicePtr device);

// The NAT re-test now and every 600 s; its result switches the sub sockets through `sub_sockets`.
void start_nat_retest(Scheduler& scheduler, NatUpkeep& nat, ChannelContextPtr ctx,
                      SubSocketSender sub_sockets);

// Address requests from the main sockets.
void start_addr_request(Scheduler& scheduler, const NatUpkeep& nat, ChannelContextPtr ctx,
                        CurrentDevicePtr device);

// The negotiation task now (it re-arms itself) and the four punch workers.
void start_punch(Scheduler& scheduler, NatUpkeep& nat, ChannelContextPtr ctx,
                 PeerDeviceListPtr device_list, CurrentDevicePtr device, Cipher client_cipher,
                 std::shared_ptr<StopManager> stop_manager);

// The status report to the server 60 s from now, then every 600 s.
void start_up_status(Scheduler& scheduler, ChannelContextPtr ctx, CurrentDevicePtr device);

}  // namespace wexo
