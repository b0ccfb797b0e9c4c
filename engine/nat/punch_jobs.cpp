/*
 * Decides which peer is due for a punch negotiation and runs the resulting punch jobs on worker
 * threads. On the asking side, punch_task takes a fresh view, lets punch_task_step pick at most
 * one peer, sends the request to the server and re-arms itself. On the working side, PunchSender
 * limits the rate per peer and offers the job to PunchHandoff, where a worker blocked in take()
 * picks it up and calls punch_peer. PunchAttempts joins the two: workers raise a peer's count, and
 * the task reads it to space out later requests or clears it.
 */
#include "engine/nat/punch_jobs.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "engine/protocol/packet.h"
#include "engine/util/log.h"
#include "engine/util/thread.h"

namespace wexo {
namespace {

auto task_log() {
  return log::target("wexo::handle::maintain::punch");
}

// One generator per thread, because the standard engines may not be used from several threads
// without a lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

}  // namespace

bool PunchHandoff::offer(std::size_t cls, PunchJob job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || cls >= kClasses) return false;
    Slot& s = slots_[cls];
    // A worker that has been notified but has not yet woken still shows waiting, so the job test
    // is what keeps a second offer from overwriting the first.
    if (!s.waiting || s.job) return false;
    s.job = std::move(job);
  }
  // All classes share one condition variable. notify_one could wake a worker of another class,
  // which would go back to sleep and leave the job lying.
  cv_.notify_all();
  return true;
}

// Meant for one worker per class, as `waiting` is a single flag. cls indexes the array directly
// and must be below kClasses.
std::optional<PunchJob> PunchHandoff::take(std::size_t cls) {
  std::unique_lock lock(mu_);
  Slot& s = slots_[cls];
  s.waiting = true;
  cv_.wait(lock, [&] { return closed_ || s.job.has_value(); });
  s.waiting = false;
  // A job placed just before close() is still handed out; only an empty slot ends the worker here.
  if (!s.job) return std::nullopt;
  auto job = std::move(s.job);
  // A moved-from optional still has a value. Without the reset the next take() would return an
  // emptied job at once.
  s.job.reset();
  return job;
}

void PunchHandoff::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool PunchHandoff::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Gives 0 to 3, one per hand-off slot: a Symmetric peer we asked is 0, a Cone peer that asked us
// is 3.
std::size_t punch_job_class(bool peer_initiated, NatType peer_type) {
  return (peer_type == NatType::Cone ? 2 : 0) + (peer_initiated ? 1 : 0);
}

PunchSender::PunchSender(std::shared_ptr<PunchHandoff> handoff, MonoClock clock)
    : handoff_(std::move(handoff)), clock_(std::move(clock)) {}

bool PunchSender::send(bool peer_initiated, Ipv4 ip, NatInfo nat) {
  task_log()->info("发送打洞协商消息,是否对端发起:{},ip:{},info:{}", peer_initiated, ip.to_string(),
                   debug_text(nat));
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  const std::size_t cls = punch_job_class(peer_initiated, nat.nat_type);
  // Held across the offer, so two calls for the same peer cannot both pass the gap test before one
  // records its time.
  std::lock_guard lock(mu_);
  auto it = last_job_.find(ip.to_uint());
  // After a job accepted at 0 s, one at 4 s is dropped and one at exactly 5 s passes.
  if (it != last_job_.end() && now - it->second < kPunchJobMinGap) {
    ++rate_limited_;
    return false;
  }
  if (!handoff_->offer(cls, {ip, std::move(nat)})) return false;
  // Only an accepted job starts the gap; one refused because its worker was busy may be offered
  // again at once.
  last_job_[ip.to_uint()] = now;
  return true;
}

std::uint64_t PunchSender::rate_limited() const {
  std::lock_guard lock(mu_);
  return rate_limited_;
}

std::size_t PunchAttempts::bump(Ipv4 ip) {
  std::lock_guard lock(mutex);
  auto [it, inserted] = count.try_emplace(ip.to_uint(), 0);
  if (!inserted) ++it->second;
  return it->second;
}

std::optional<std::size_t> PunchAttempts::get(Ipv4 ip) {
  std::lock_guard lock(mutex);
  auto it = count.find(ip.to_uint());
  if (it == count.end()) return std::nullopt;
  return it->second;
}

void PunchAttempts::remove(Ipv4 ip) {
  std::lock_guard lock(mutex);
  count.erase(ip.to_uint());
}

std::array<std::uint8_t, 12> punch_request_packet(Ipv4 own, Ipv4 peer) {
  std::array<std::uint8_t, 12> p{0x02, 0x03, 0x03, 0x11};
  const auto a = own.to_bytes(), b = peer.to_bytes();
  std::copy(a.begin(), a.end(), p.begin() + 4);
  std::copy(b.begin(), b.end(), p.begin() + 8);
  return p;
}

// On failure the vector may be left at 72 bytes, so the caller must drop it.
Status encrypt_punch_packet(const Cipher& cipher, std::vector<std::uint8_t>& packet) {
  if (packet.size() != kHeaderLen) return fail(Error::other("punch packet is not a bare header"));
  // Makes room for the cipher to work in place. The data length is then set back to the bare
  // header, so the added zeros do not count as data.
  packet.resize(72, 0);
  auto p = EnginePacket::make(packet);
  if (!p) return fail(p.error());
  if (auto s = p->set_data_len(kHeaderLen); !s) return s;
  if (auto s = cipher.encrypt(*p); !s) return s;
  packet.resize(p->data_len());
  return {};
}

Result<std::vector<std::uint8_t>> punch_negotiation_packet(const Cipher& cipher, Ipv4 own,
                                                           Ipv4 peer,
                                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> buf(kHeaderLen + payload.size() + cipher.tail_len() + 60, 0);
  auto p = EnginePacket::make(buf);
  if (!p) return fail(p.error());
  buf[0] = 0x02;
  p->set_protocol(Protocol::PeerTurn);
  p->set_sub_type(static_cast<std::uint8_t>(PeerTurnProtocol::Punch));
  buf[3] = 0xFF;
  p->set_source(own.to_uint());
  p->set_destination(peer.to_uint());
  if (auto s = p->set_data_len(kHeaderLen + payload.size()); !s) return fail(s.error());
  if (auto s = p->set_payload(payload); !s) return fail(s.error());
  if (auto s = cipher.encrypt(*p); !s) return fail(s.error());
  // The length is read after encryption, which may have lengthened the data; the unused room is
  // cut off.
  buf.resize(p->data_len());
  return buf;
}

void punch_worker_loop(PunchHandoff& handoff, std::size_t cls, Punch punch, PunchAttempts& attempts,
                       const PunchWorkerPorts& ports) {
  for (;;) {
    auto job = handoff.take(cls);
    // take() can still deliver a job during shutdown, hence the second test.
    if (!job || punch.stopped()) return;
    const auto head = punch_request_packet(ports.own_virtual_ip(), job->ip);
    std::vector<std::uint8_t> packet(head.begin(), head.end());
    // Counted before encryption, so a job that fails there also raises the attempt count.
    const std::size_t c = attempts.bump(job->ip);
    task_log()->info("第{}次发起打洞,目标:{},{} ", c, job->ip.to_string(), debug_text(job->nat));
    if (auto s = ports.encrypt(packet); !s) {
      task_log()->error("{}", s.error().message);
      continue;
    }
    if (packet.size() > 72) {
      task_log()->error("{}", "punch packet too long");
      continue;
    }
    // TCP is tried only for counts 0 and 1, the first two jobs since the peer's count was last
    // cleared.
    auto s = punch_peer(punch, packet, job->ip, std::move(job->nat), c < 2, c);
    if (!s && !punch.stopped()) task_log()->warn("{}", s.error().message);
  }
}

PunchWorkers::~PunchWorkers() {
  stop();
}

Status PunchWorkers::start(std::shared_ptr<PunchHandoff> handoff, const Punch& punch,
                           std::shared_ptr<PunchAttempts> attempts, PunchWorkerPorts ports,
                           std::shared_ptr<StopManager> stop_manager) {
  handoff_ = handoff;
  for (std::size_t cls = 0; cls < PunchHandoff::kClasses; ++cls) {
    Punch copy = punch;
    // Replaces any flag the caller put in `punch`, so one store stops all workers.
    copy.stop = stop_;
    auto worker = std::make_shared<Worker>();
    if (stop_manager) {
      // Captures the shared flag and hand-off instead of `this`, so the callback does not depend
      // on the lifetime of this object.
      auto w = stop_manager->add_listener(fmt::format("punch{}", cls), [stop = stop_, handoff] {
        stop->store(true);
        handoff->close();
      });
      if (!w) {
        stop();
        return fail(w.error());
      }
      *worker = std::move(*w);
    }
    try {
      threads_.emplace_back([handoff, cls, copy = std::move(copy), attempts, own = ports, worker] {
        set_current_thread_name("punch");
        punch_worker_loop(*handoff, cls, copy, *attempts, own);
        worker->release();
      });
    } catch (const std::system_error& e) {
      // Ends the workers already started, so a failed start leaves none running.
      stop();
      return fail(Error::other(std::string("punch thread ") + e.what()));
    }
  }
  return {};
}

// The flag is set before the hand-off closes, so a worker woken with a job in its slot sees the
// stop and does not begin it. The flag is not cleared again: workers started later would quit at
// their first job.
void PunchWorkers::stop() {
  stop_->store(true);
  if (handoff_) handoff_->close();
  for (auto& t : threads_) join_or_detach(t);
  threads_.clear();
}

PunchTaskDecision punch_task_step(PunchTaskState& state, PunchAttempts& attempts,
                                  const PunchTaskView& view) {
  PunchTaskDecision d;
  const std::size_t r = state.run++;
  d.run = r;
  if (!view.connected) {
    d.delay = std::chrono::seconds(5);
    return d;
  }
  d.delay = std::chrono::seconds(r % 2 == 0 ? 6 : 7);
  const auto& ports = view.own.public_ports;
  // For runs 0 to 9 the task waits until the own public address and ports are known; from run 10
  // on it asks without them. Of four ports two may be 0, three may not.
  if (r < 10) {
    const auto zeros = static_cast<std::size_t>(std::count(ports.begin(), ports.end(), 0));
    if (view.own.public_ips.empty() || ports.empty() || ports[0] == 0 || zeros > ports.size() / 2) {
      d.no_public_address = true;
      return d;
    }
  }
  std::vector<PunchCandidate> peers;
  for (const auto& p : view.peers) {
    // Only peers with a higher address are asked, so of two members running this task just one
    // starts the negotiation.
    if (!p.wireguard && p.ip.to_uint() > view.own_ip.to_uint()) peers.push_back(p);
  }
  // The first due peer in this order wins the run, so a fixed order would favour the same peers.
  if (view.shuffle) {
    view.shuffle(peers);
  } else {
    std::shuffle(peers.begin(), peers.end(), rng());
  }
  for (const auto& p : peers) {
    if (!p.online) {
      attempts.remove(p.ip);
      continue;
    }
    const std::size_t a = attempts.get(p.ip).value_or(0);
    // Runs to wait, growing with the attempts in whole numbers: 0 or 1 attempts give 0, 2 give 1,
    // 3 give 2, 10 give 6.
    std::size_t w = 2 * a / 3;
    const std::size_t routes = view.direct_route_count(p.ip);
    const std::size_t cap = routes == 0 ? 50 : 300;
    if (routes >= std::max<std::size_t>(view.channel_num, 1)) {
      if (w != 0) attempts.remove(p.ip);
      continue;
    }
    auto& last = state.last_request.try_emplace(p.ip.to_uint(), 0, 0).first->second;
    std::size_t wait;
    // Routes were lost since the last request, so the peer starts again without a wait.
    if (last.second > routes) {
      attempts.remove(p.ip);
      wait = 0;
      w = 0;
    } else {
      wait = std::min(w, cap);
    }
    // With the last request in run 12 and 3 attempts, the wait is 2 and the peer is due in run 15.
    // A peer not seen before starts at run 0, so nothing is due in run 0.
    if (r > last.first + wait) {
      // Recorded before the packet is built, so a request that fails to go out still waits its
      // turn.
      last = {r, routes};
      d.due = p.ip;
      d.w = w;
      return d;
    }
  }
  return d;
}

void punch_task(std::shared_ptr<PunchTaskPorts> ports, std::shared_ptr<PunchTaskState> state,
                std::shared_ptr<PunchAttempts> attempts) {
  const PunchTaskView view = ports->view();
  const PunchTaskDecision d = punch_task_step(*state, *attempts, view);
  if (d.no_public_address) {
    task_log()->info("未获取到公网地址，暂时放弃打洞,第{}轮", d.run);
  }
  if (d.due) {
    const PunchInfo info = punch_info_from_nat(view.own, false);
    task_log()->info("请求打洞={}", info.debug());
    // The lambda gathers the errors in one place, so a failed request is logged and the task still
    // re-arms.
    Status sent = [&]() -> Status {
      auto payload = write_punch_info(info);
      if (!payload) {
        return fail(Error::other(fmt::format("punch_packet {}", payload.error().message)));
      }
      auto packet = ports->negotiation_packet(*d.due, *payload);
      if (!packet) return fail(packet.error());
      task_log()->info("目标:{},当前nat:{} 第{}次发起打洞协商请求， 第:{}轮", d.due->to_string(),
                       debug_text(view.own), d.w, d.run);
      return ports->send_to_server(*packet);
    }();
    if (!sent) task_log()->warn("{}", sent.error().message);
  }
  // Re-arming comes last, so the runs of one chain do not overlap and the state needs no lock.
  if (!ports->schedule(d.delay, [ports, state, attempts] { punch_task(ports, state, attempts); })) {
    task_log()->info("定时任务停止");
  }
}

}  // namespace wexo
