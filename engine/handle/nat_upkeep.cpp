/*
 * Wires the NAT parts to a running engine. nat_upkeep_new builds the shared state,
 * nat_upkeep_attach_channel adds the punch plan once there is a channel, and the start functions
 * fill structs of callbacks ("ports") through which the NAT code reaches the channel, the device
 * state and the scheduler. Those callbacks outlive the function that makes them, so they capture
 * their pointers by value and load the device state afresh at each call. NatUpkeep::join ends the
 * threads.
 */
#include "engine/handle/nat_upkeep.h"

#include "engine/util/log.h"

namespace wexo {

NatUpkeepPtr nat_upkeep_new(const Config& config, std::vector<std::uint16_t> udp_ports,
                            std::uint16_t tcp_port, std::shared_ptr<StopManager> stop_manager) {
  auto up = std::make_shared<NatUpkeep>();
  // A configured address wins; discovery runs only without one, and the !config.local_ipv4 flag
  // below tells NatTest which case it was.
  const auto local_ipv4 = config.local_ipv4 ? config.local_ipv4 : discover_local_ipv4_logged();
  up->nat = nat_test_new(config.stun_server, local_ipv4, discover_local_ipv6_logged(),
                         std::move(udp_ports), tcp_port, !config.local_ipv4, config.punch_model);
  up->handoff = std::make_shared<PunchHandoff>();
  up->sender = std::make_shared<PunchSender>(up->handoff);
  up->peer = std::make_shared<NatPeer>(nat_test_clone(up->nat), up->sender);
  up->workers = std::make_shared<PunchWorkers>();
  up->retest = std::make_shared<NatRetestThreads>(std::move(stop_manager));
  return up;
}

// Uses retest, workers and handoff unchecked, so it needs an object filled by nat_upkeep_new; in a
// default NatUpkeep they are null.
void NatUpkeep::join() {
  retest->stop();
  workers->stop();
  // Also when no worker ever started (relay mode): no job is offered after the stop.
  handoff->close();
}

void nat_upkeep_attach_channel(NatUpkeep& nat, ChannelContextPtr ctx,
                               ConnectRequestSender tcp_connect, CurrentDevicePtr device) {
  auto io = std::make_shared<ChannelPunchIo>(std::move(ctx), std::move(tcp_connect));
  // Mask and network come from one load, so the pair belongs to the same device state even if the
  // device changes meanwhile.
  auto network = [device] {
    const auto d = device->load();
    return VirtualNetwork{d.virtual_netmask, d.virtual_network};
  };
  // The punch model is read once, here, while the network is asked for through the callback. The
  // plan gets the workers' own stop flag, so both look at the same one.
  nat.punch = punch_new(std::move(io), nat.nat.nat_info_snapshot().punch_model,
                        nat_test_clone(nat.nat), std::move(network), nat.workers->stop_flag());
}

void start_nat_retest(Scheduler& scheduler, NatUpkeep& nat, ChannelContextPtr ctx,
                      SubSocketSender sub_sockets) {
  auto ports = std::make_shared<NatRetestPorts>();
  ports->interface = ctx->default_interface();
  // The switch happens later, when a test has its result, hence the copies of ctx and the sub
  // socket sender.
  ports->switch_nat_mode = [ctx, sub_sockets](bool is_cone) {
    return switch_nat_mode(*ctx, is_cone, sub_sockets);
  };
  re_nat_type_start(nat.retest, nat_test_clone(nat.nat), std::move(ports),
                    upkeep_schedule(scheduler));
}

void start_addr_request(Scheduler& scheduler, const NatUpkeep& nat, ChannelContextPtr ctx,
                        CurrentDevicePtr device) {
  auto ports = std::make_shared<AddrRequestPorts>();
  ports->connected = [device] { return device->load().status == ConnectStatus::Connected; };
  ports->main_v4_count = [ctx] { return ctx->main_v4_count(); };
  // The argument order differs on the two sides: the port passes the target before the bytes, the
  // channel takes the bytes first.
  ports->send_udp_by_index = [ctx](std::size_t i, const SocketAddr& to,
                                   std::span<const std::uint8_t> bytes) {
    return ctx->send_udp_by_index(i, bytes, to);
  };
  ports->schedule = upkeep_schedule(scheduler);
  // Calls the two-argument overload that takes the ports, not this function again.
  start_addr_request(std::move(ports), nat_test_clone(nat.nat));
}

void start_punch(Scheduler& scheduler, NatUpkeep& nat, ChannelContextPtr ctx,
                 PeerDeviceListPtr device_list, CurrentDevicePtr device, Cipher client_cipher,
                 std::shared_ptr<StopManager> stop_manager) {
  // The plan exists only after nat_upkeep_attach_channel; without it neither the negotiation task
  // nor the workers start.
  if (!nat.punch) return;
  auto attempts = std::make_shared<PunchAttempts>();
  auto ports = std::make_shared<PunchTaskPorts>();
  // Builds a new view at each call. Connection status and own address come from one load and so
  // agree with each other.
  ports->view = [ctx, device_list, device, n = nat_test_clone(nat.nat)] {
    PunchTaskView v;
    const auto d = device->load();
    v.connected = d.status == ConnectStatus::Connected;
    v.own_ip = d.virtual_ip;
    v.own = n.nat_info_snapshot();
    {
      // The lock covers only the copying of the candidates; the route table is read after it is
      // released.
      std::lock_guard lock(device_list->mu);
      for (const auto& [ip, peer] : device_list->devices)
        v.peers.push_back(PunchCandidate{peer.virtual_ip, peer.status == 0, peer.wireguard});
    }
    // Left as a callback, so the count is looked up when asked for a given peer and may be newer
    // than the rest of the view.
    v.direct_route_count = [ctx](Ipv4 ip) {
      return ctx->route_table().direct_route_count(ip.to_uint());
    };
    v.channel_num = ctx->route_table().channel_num();
    return v;
  };
  ports->negotiation_packet = [device, client_cipher](Ipv4 peer,
                                                      std::span<const std::uint8_t> payload) {
    return punch_negotiation_packet(client_cipher, device->load().virtual_ip, peer, payload);
  };
  // The server address is loaded at each send, so packets follow a change of connect_server.
  ports->send_to_server = [ctx, device](std::span<const std::uint8_t> packet) {
    return ctx->send_to_server(packet, device->load().connect_server);
  };
  ports->schedule = upkeep_schedule(scheduler);
  // The task and the workers below share one PunchAttempts object, so each side sees what the
  // other records in it.
  punch_task(ports, std::make_shared<PunchTaskState>(), attempts);
  PunchWorkerPorts worker_ports;
  worker_ports.own_virtual_ip = [device] { return device->load().virtual_ip; };
  worker_ports.encrypt = [client_cipher](std::vector<std::uint8_t>& packet) {
    return encrypt_punch_packet(client_cipher, packet);
  };
  // A failed start is only logged: the negotiation task set going above is not taken back.
  if (auto s = nat.workers->start(nat.handoff, *nat.punch, attempts, std::move(worker_ports),
                                  std::move(stop_manager));
      !s)
    log::target("wexo::handle::maintain::punch")->error("{}", s.error().message);
}

void start_up_status(Scheduler& scheduler, ChannelContextPtr ctx, CurrentDevicePtr device) {
  auto ports = std::make_shared<UpStatusPorts>();
  ports->view = [ctx, device] {
    UpStatusView v;
    const auto d = device->load();
    v.connected = d.status == ConnectStatus::Connected;
    v.virtual_ip = d.virtual_ip;
    v.virtual_gateway = d.virtual_gateway;
    for (const auto& [ip, route] : ctx->route_table().direct_peer_routes())
      v.direct_peers.push_back(Ipv4(ip));
    // Either meter may be null; its total then keeps the default value of UpStatusView.
    if (ctx->up_traffic_meter()) v.up_stream = ctx->up_traffic_meter()->total();
    if (ctx->down_traffic_meter()) v.down_stream = ctx->down_traffic_meter()->total();
    v.sub_sockets_empty = ctx->sub_sockets_empty();
    return v;
  };
  ports->send_to_server = [ctx, device](std::span<const std::uint8_t> packet) {
    return ctx->send_to_server(packet, device->load().connect_server);
  };
  ports->schedule = upkeep_schedule(scheduler);
  start_up_status(std::move(ports));
}

}  // namespace wexo
