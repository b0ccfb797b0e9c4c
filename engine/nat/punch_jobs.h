// Punch negotiation and punch workers: the periodic choice of the one peer that is due for a
// negotiation request, the hand-off of received punch jobs to four worker threads (one per job
// class; a job is taken only by a worker that is waiting for it at that moment), the per-peer
// attempt counts, and the workers' life: they stop with the engine within a few milliseconds of
// a pause and are joined. Transport, scheduler and cipher come in as small interfaces.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/cipher/cipher.h"
#include "engine/nat/punch.h"
#include "engine/util/stop_manager.h"

namespace wexo {

struct PunchJob {
  Ipv4 ip;
  NatInfo nat;
};

// Four unbuffered hand-off channels.
class PunchHandoff {
 public:
  static constexpr std::size_t kClasses = 4;
  // True when the worker of the class was waiting and took the job.
  bool offer(std::size_t cls, PunchJob job);
  // Blocks until a job comes or the hand-off closes (then empty).
  std::optional<PunchJob> take(std::size_t cls);
  void close();
  bool closed() const;

 private:
  struct Slot {
    bool waiting = false;
    std::optional<PunchJob> job;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<Slot, kClasses> slots_;
  bool closed_ = false;
};

std::size_t punch_job_class(bool peer_initiated, NatType peer_type);

// Negotiations with one peer are at least 6 s apart, so a second job for it within 5 s is
// a peer pushing work at us: it is dropped and counted.
inline constexpr std::chrono::seconds kPunchJobMinGap{5};

class PunchSender {
 public:
  PunchSender(std::shared_ptr<PunchHandoff> handoff, MonoClock clock = {});
  bool send(bool peer_initiated, Ipv4 ip, NatInfo nat);
  std::uint64_t rate_limited() const;

 private:
  std::shared_ptr<PunchHandoff> handoff_;
  MonoClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point> last_job_;
  std::uint64_t rate_limited_ = 0;
};
inline bool punch_sender_send(PunchSender& s, bool peer_initiated, Ipv4 ip, NatInfo nat) {
  return s.send(peer_initiated, ip, std::move(nat));
}

struct PunchAttempts {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::size_t> count;
  // A new job for `ip`: 0 the first time, else one more.
  std::size_t bump(Ipv4 ip);
  std::optional<std::size_t> get(Ipv4 ip);
  void remove(Ipv4 ip);
};

// The 12-byte Control PunchRequest (TTL 1: never relayed) before encryption.
std::array<std::uint8_t, 12> punch_request_packet(Ipv4 own, Ipv4 peer);

// The punch packet above encrypted for the peer in its 72-byte buffer.
Status encrypt_punch_packet(const Cipher& cipher, std::vector<std::uint8_t>& packet);
// The negotiation packet: PeerTurn Punch (02 05 01 FF), own → peer, the PunchInfo bytes,
// encrypted with the peer cipher.
Result<std::vector<std::uint8_t>> punch_negotiation_packet(const Cipher& cipher, Ipv4 own,
                                                           Ipv4 peer,
                                                           std::span<const std::uint8_t> payload);

// Each worker thread gets its own copy (ciphers are one thread's each).
struct PunchWorkerPorts {
  std::function<Ipv4()> own_virtual_ip;
  // Encrypts the punch packet in place for the peer (it may grow up to 72 bytes).
  std::function<Status(std::vector<std::uint8_t>&)> encrypt;
};

// The four "punch" threads. stop() closes the hand-off, stops every job at its next send and
// joins the threads.
class PunchWorkers {
 public:
  PunchWorkers() = default;
  PunchWorkers(const PunchWorkers&) = delete;
  PunchWorkers& operator=(const PunchWorkers&) = delete;
  ~PunchWorkers();
  // With a stop manager each thread registers with it: stopping the engine stops the jobs, and
  // the engine counts as stopped only once every worker has ended.
  Status start(std::shared_ptr<PunchHandoff> handoff, const Punch& punch,
               std::shared_ptr<PunchAttempts> attempts, PunchWorkerPorts ports,
               std::shared_ptr<StopManager> stop_manager = nullptr);
  void stop();
  std::shared_ptr<std::atomic<bool>> stop_flag() const { return stop_; }

 private:
  std::shared_ptr<PunchHandoff> handoff_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads_;
};

void punch_worker_loop(PunchHandoff& handoff, std::size_t cls, Punch punch, PunchAttempts& attempts,
                       const PunchWorkerPorts& ports);

// ---- the negotiation task -----------------------------------------------------------------

struct PunchCandidate {
  Ipv4 ip;
  bool online = true;
  bool wireguard = false;
};

struct PunchTaskState {
  std::size_t run = 0;
  // peer → (run of its last request, its direct routes then)
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> last_request;
};

struct PunchTaskView {
  bool connected = false;
  Ipv4 own_ip;
  NatInfo own;
  std::vector<PunchCandidate> peers;
  std::function<std::size_t(Ipv4)> direct_route_count;
  std::size_t channel_num = 1;
  std::function<void(std::vector<PunchCandidate>&)> shuffle;  // random when empty
};

struct PunchTaskDecision {
  std::optional<Ipv4> due;
  std::size_t w = 0;
  bool no_public_address = false;
  std::chrono::seconds delay{6};
  std::size_t run = 0;
};

// One run: picks at most one due peer, updates the state and moves to the next run number.
PunchTaskDecision punch_task_step(PunchTaskState& state, PunchAttempts& attempts,
                                  const PunchTaskView& view);

using UpkeepSchedule = std::function<bool(std::chrono::nanoseconds, std::function<void()>)>;

struct PunchTaskPorts {
  std::function<PunchTaskView()> view;
  // Header (PeerTurn Punch, TTL 0xFF, own → peer), payload, encrypted with the peer cipher.
  std::function<Result<std::vector<std::uint8_t>>(Ipv4 peer, std::span<const std::uint8_t>)>
      negotiation_packet;
  std::function<Status(std::span<const std::uint8_t>)> send_to_server;
  UpkeepSchedule schedule;
};

// Runs once and re-arms itself through the schedule until it refuses.
void punch_task(std::shared_ptr<PunchTaskPorts> ports, std::shared_ptr<PunchTaskState> state,
                std::shared_ptr<PunchAttempts> attempts);

}  // namespace wexo
