// The slow upkeep of the engine's network position: address-discovery requests from the main
// sockets (often while public addresses are missing, rarely once known), the status report to
// the server every 600 s, and the NAT re-test on short-lived "natTest" threads. Each is a timer
// chain through an injected schedule (the engine passes its scheduler's periodic timeout, so a
// full queue delays a chain instead of ending it).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/nat/nat.h"
#include "engine/nat/punch_jobs.h"
#include "engine/nat/stun.h"
#include "engine/util/scheduler.h"
#include "engine/util/stop_manager.h"

namespace wexo {

// The engine scheduler's periodic timeout as an upkeep schedule: a full queue delays the next
// run instead of ending the chain.
UpkeepSchedule upkeep_schedule(Scheduler scheduler);

std::chrono::seconds addr_request_delay(const NatInfo& n, std::size_t index, std::size_t v4_count);

struct AddrRequestPorts {
  std::function<bool()> connected;
  std::function<std::size_t()> main_v4_count;
  std::function<Status(std::size_t, const SocketAddr&, std::span<const std::uint8_t>)>
      send_udp_by_index;
  UpkeepSchedule schedule;
};
void addr_request_task(std::shared_ptr<AddrRequestPorts> ports, NatTest nat, std::size_t run);
inline void start_addr_request(std::shared_ptr<AddrRequestPorts> ports, NatTest nat) {
  addr_request_task(std::move(ports), std::move(nat), 0);
}

struct UpStatusView {
  bool connected = false;
  Ipv4 virtual_ip, virtual_gateway;
  std::vector<Ipv4> direct_peers;  // peers with a metric-1 route, in table order
  std::uint64_t up_stream = 0, down_stream = 0;
  bool sub_sockets_empty = true;
};
// 0x42 0x01 0x09 0xFF, own address, gateway, then the ClientStatusInfo (not encrypted).
Result<std::vector<std::uint8_t>> up_status_packet(const UpStatusView& v);

struct UpStatusPorts {
  std::function<UpStatusView()> view;
  std::function<Status(std::span<const std::uint8_t>)> send_to_server;
  UpkeepSchedule schedule;
};
void up_status_task(std::shared_ptr<UpStatusPorts> ports);
void start_up_status(std::shared_ptr<UpStatusPorts> ports);

struct NatRetestPorts {
  std::function<std::optional<Ipv4>()> discover_ipv4 = discover_local_ipv4_logged;
  std::function<std::optional<Ipv6>()> discover_ipv6 = discover_local_ipv6_logged;
  LocalInterface interface;
  std::function<Status(bool is_cone)> switch_nat_mode;
  std::chrono::milliseconds read_timeout{500};
};

// One re-test; does nothing while the last test is under 10 s old, and neither tests further
// nor switches the mode once `stop` is set.
void refresh_nat(const NatTest& nat, const NatRetestPorts& ports, const std::atomic<bool>& stop);

// The "natTest" threads of one engine. stop() makes a running test end at its next query
// (within one read time-out) and joins every thread.
class NatRetestThreads {
 public:
  NatRetestThreads() = default;
  NatRetestThreads(const NatRetestThreads&) = delete;
  NatRetestThreads& operator=(const NatRetestThreads&) = delete;
  ~NatRetestThreads();
  // In an engine every thread registers with its stop manager, so that stopping the engine
  // ends a running test and the engine counts as stopped only once the thread is done.
  explicit NatRetestThreads(std::shared_ptr<StopManager> stop_manager)
      : stop_manager_(std::move(stop_manager)) {}
  Status spawn(NatTest nat, std::shared_ptr<const NatRetestPorts> ports);
  void stop();
  // Also once the engine's stop manager is stopping.
  bool stopped() const;

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  std::shared_ptr<StopManager> stop_manager_;
  std::mutex mu_;
  std::uint64_t spawned_ = 0;
  std::vector<Running> running_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts one re-test and re-arms itself every 600 s.
void re_nat_type_start(std::shared_ptr<NatRetestThreads> threads, NatTest nat,
                       std::shared_ptr<const NatRetestPorts> ports, UpkeepSchedule schedule);

}  // namespace wexo
