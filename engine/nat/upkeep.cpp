/*
 * Runs three timer chains: each task does its work once, then hands the schedule a closure that
 * calls the task again, and the chain ends when the schedule refuses it. The address requests and
 * status reports do their work in the task itself, while the NAT re-test goes through
 * NatRetestThreads::spawn to refresh_nat on a thread of its own, so the scheduler does not wait
 * for its queries. Stopping reaches a running test through its cancel flag.
 */
#include "engine/nat/upkeep.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/proto/message.h"
#include "engine/util/log.h"
#include "engine/util/thread.h"

namespace wexo {
namespace {
using std::chrono::seconds;
}

UpkeepSchedule upkeep_schedule(Scheduler scheduler) {
  // The Scheduler is captured by value, so the schedule keeps its own copy. The Scheduler& given
  // to the task is dropped, since the chains re-arm through the schedule they hold.
  return [scheduler](std::chrono::nanoseconds delay, std::function<void()> task) mutable {
    return scheduler.timeout_periodic(delay, [task = std::move(task)](Scheduler&) { task(); });
  };
}

seconds addr_request_delay(const NatInfo& n, std::size_t index, std::size_t v4_count) {
  // One port of 0 among the public ports counts as still unknown and keeps the fast pace, whatever
  // the NAT type.
  if (std::find(n.public_ports.begin(), n.public_ports.end(), 0) != n.public_ports.end()) {
    return seconds(3);
  }
  if (n.public_ips.empty()) return seconds(3);
  if (n.nat_type == NatType::Symmetric) return seconds(600);
  // The longer pause follows the last socket of a round: three sockets wait 9, 9 and 19 s, 37 s a
  // round, and a single socket waits 19 s each time.
  return index + 1 == v4_count ? seconds(19) : seconds(9);
}

void addr_request_task(std::shared_ptr<AddrRequestPorts> ports, NatTest nat, std::size_t run) {
  auto log = log::target("wexo::handle::maintain::addr_request");
  // At least 1, because the count is the divisor below. With two sockets, runs 0, 1, 2, 3 use
  // indexes 0, 1, 0, 1.
  const std::size_t v4_count = std::max<std::size_t>(ports->main_v4_count(), 1);
  const std::size_t index = run % v4_count;
  if (ports->connected()) {
    if (nat.stun_server.empty()) {
      // Nothing to ask; said once per engine, not at every 3 s run.
      if (!nat.shared->empty_stun_list_logged.exchange(true)) {
        log->warn("{}", "stun server list is empty");
      }
    } else {
      auto req = stun_request(nat, index);
      // A failed request and a failed send end up in the same Status; either is logged and the
      // chain goes on.
      Status s = req ? ports->send_udp_by_index(index, req->server, req->bytes)
                     : Status(fail(req.error()));
      if (!s) log->warn("{}", s.error().message);
    }
  }
  const seconds delay = addr_request_delay(nat.nat_info_snapshot(), index, v4_count);
  if (!ports->schedule(delay, [ports, nat, run] { addr_request_task(ports, nat, run + 1); })) {
    log->info("定时任务停止");
  }
}

Result<std::vector<std::uint8_t>> up_status_packet(const UpStatusView& v) {
  ClientStatusInfo info;
  info.source = v.virtual_ip.to_uint();
  for (const auto& p : v.direct_peers) info.p2p_list.push_back(RouteItem{p.to_uint()});
  info.up_stream = v.up_stream;
  info.down_stream = v.down_stream;
  // The reported type follows from whether sub sockets exist, not from the result of the NAT test.
  info.nat_type =
      static_cast<std::int32_t>(v.sub_sockets_empty ? NatType::Cone : NatType::Symmetric);
  auto payload = write_client_status_info(info);
  if (!payload) return fail(Error::other("up_status_packet " + payload.error().message));
  // These 4 bytes and the two IPv4 addresses put 12 bytes in front of the payload.
  std::vector<std::uint8_t> out{0x42, 0x01, 0x09, 0xFF};
  for (auto b : v.virtual_ip.to_bytes()) out.push_back(b);
  for (auto b : v.virtual_gateway.to_bytes()) out.push_back(b);
  out.insert(out.end(), payload->begin(), payload->end());
  return out;
}

void up_status_task(std::shared_ptr<UpStatusPorts> ports) {
  auto log = log::target("wexo::handle::maintain::up_status");
  const UpStatusView v = ports->view();
  // Without a connection or a direct peer this report is skipped, but the next run is still
  // scheduled.
  if (v.connected && !v.direct_peers.empty()) {
    auto packet = up_status_packet(v);
    Status s = packet ? ports->send_to_server(*packet) : Status(fail(packet.error()));
    if (!s) log->warn("{}", s.error().message);
  }
  if (!ports->schedule(seconds(600), [ports] { up_status_task(ports); })) {
    log->info("定时任务停止");
  }
}

void start_up_status(std::shared_ptr<UpStatusPorts> ports) {
  ports->schedule(seconds(60), [ports] { up_status_task(ports); });
}

void refresh_nat(const NatTest& nat, const NatRetestPorts& ports, const std::atomic<bool>& stop) {
  auto log = log::target("wexo::handle::maintain::re_nat_type");
  if (stop.load() || !nat.nat_test_can_update()) return;
  std::optional<Ipv4> local_ipv4;
  if (nat.update_local_ipv4) local_ipv4 = ports.discover_ipv4();
  const std::optional<Ipv6> ipv6 = ports.discover_ipv6();
  auto r = nat_type_test(nat, local_ipv4, ipv6, ports.interface, {ports.read_timeout, &stop});
  // A stop during the test normally arrives here as an error. One set after the last query can
  // still leave a good result, which the second check of `stop` keeps from switching the mode.
  if (!r) {
    log->warn("nat re_test {}", r.error().message);
  } else if (!stop.load()) {
    log->info("当前nat信息:{}", debug_text(*r));
    if (auto s = ports.switch_nat_mode(r->nat_type == NatType::Cone); !s) {
      log->warn("{}", s.error().message);
    }
  }
  log->info("刷新nat结束");
}

NatRetestThreads::~NatRetestThreads() {
  stop();
}

bool NatRetestThreads::stopped() const {
  // Takes no lock, so spawn can call it while holding mu_. There is no stop manager after default
  // construction, hence the null check.
  return stop_->load() || (stop_manager_ && stop_manager_->is_stopping());
}

Status NatRetestThreads::spawn(NatTest nat, std::shared_ptr<const NatRetestPorts> ports) {
  std::lock_guard lock(mu_);
  if (stopped()) return fail(Error::other("nat test stopped"));
  // Threads that ended are joined here, so the list stays short.
  std::erase_if(running_, [](Running& r) {
    // A set `done` means the test itself is over, so the join under mu_ does not wait for queries.
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Each test has its own flag: the listener runs both when the engine stops and when this
  // thread releases its Worker at its end, and the latter must not touch the later tests.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_shared<Worker>();
  if (stop_manager_) {
    auto w = stop_manager_->add_listener(fmt::format("natTest{}", spawned_++),
                                         [cancel] { cancel->store(true); });
    if (!w) {
      // A refused listener closes this object for good: stopped() is true from here on, which ends
      // the chain in re_nat_type_start.
      stop_->store(true);
      return fail(Error::other("nat test stopped"));
    }
    *worker = std::move(*w);
  }
  try {
    std::thread t([nat = std::move(nat), ports, cancel, done, worker] {
      set_current_thread_name("natTest");
      refresh_nat(nat, *ports, *cancel);
      done->store(true);
      worker->release();
    });
    running_.push_back({std::move(t), done, cancel});
  } catch (const std::system_error& e) {
    return fail(Error::other(std::string("natTest thread ") + e.what()));
  }
  return {};
}

void NatRetestThreads::stop() {
  std::vector<Running> all;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that spawn holds from its check until the thread is in the list, so a
    // concurrent spawn is either refused or its thread is in the list swapped out here.
    stop_->store(true);
    all.swap(running_);
  }
  for (auto& r : all) {
    r.cancel->store(true);
    join_or_detach(r.thread);
  }
}

void re_nat_type_start(std::shared_ptr<NatRetestThreads> threads, NatTest nat,
                       std::shared_ptr<const NatRetestPorts> ports, UpkeepSchedule schedule) {
  // Another failure, such as a thread that could not start, costs only this one test; the next is
  // still scheduled below.
  if (auto s = threads->spawn(nat, ports); !s && !threads->stopped()) {
    log::target("wexo::handle::maintain::re_nat_type")->warn("{}", s.error().message);
  }
  if (threads->stopped()) {
    log::target("wexo::util::scheduler")->error("定时任务执行停止");
    return;
  }
  auto again = [threads, nat, ports, schedule] {
    re_nat_type_start(threads, nat, ports, schedule);
  };
  // A refusal is logged by the scheduler itself, with its reason.
  schedule(seconds(600), std::move(again));
}

}  // namespace wexo
