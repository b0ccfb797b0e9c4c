// A few worker threads that encrypt or decrypt batches of packets beside the thread that reads
// them, so that one engine's bulk traffic is not bound to that one thread.
//
// A job is a batch of packets with the work to do on them; each worker runs jobs with its own
// copy of the cipher (a cipher object serves one thread at a time). The submitting thread keeps
// the order: it waits for its jobs in the order it needs their results, so a flow's packets
// leave in the order they were read. Workers start when a job finds none idle (up to the cap)
// and end after a short idle spell, so an idle engine has no more threads than before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/cipher/cipher.h"

namespace wexo {

class CipherJob {
 public:
  virtual ~CipherJob() = default;
  // Runs on a worker with that worker's cipher.
  virtual void run(const Cipher& cipher) = 0;

 private:
  friend class CipherPool;
  bool done_ = false;  // guarded by the pool's mutex
};

class CipherPool {
 public:
  // `cipher` is copied once per worker. With max_workers 0 the pool never starts a thread.
  CipherPool(const Cipher& cipher, std::size_t max_workers, const char* thread_name,
             std::chrono::milliseconds idle_exit = std::chrono::milliseconds(500));
  // Waits (bounded) for the workers to end; queued jobs are run by the last of them.
  ~CipherPool();
  CipherPool(const CipherPool&) = delete;
  CipherPool& operator=(const CipherPool&) = delete;

  std::size_t max_workers() const { return max_workers_; }
  // Threads running now (for reports and tests).
  std::size_t workers() const;
  // Queues a job, starting a worker when none is idle. False when no worker can run it (no
  // workers allowed, the pool is ending, or no thread could be started): the caller runs it.
  bool submit(const std::shared_ptr<CipherJob>& job);
  // Blocks until a submitted job has run.
  void wait(CipherJob& job);
  // Until a submitted job has run: one no worker has taken yet is taken back and run on the
  // calling thread with `cipher` (the caller's own copy), so a caller never sits idle behind a
  // queue that busy or slow-to-wake workers leave standing.
  void run_or_wait(CipherJob& job, const Cipher& cipher);
  // A submitted job no worker has taken yet is taken back and run on the calling thread with
  // `cipher`; true then. False, without waiting, when a worker has it or it has run.
  bool run_if_queued(CipherJob& job, const Cipher& cipher);
  // Whether a submitted job has run, without waiting.
  bool done(CipherJob& job);

  // Workers for this machine: one where there are two cores or more, none on a single core (the
  // reading thread works too, and an engine shares the machine with its applications).
  static std::size_t default_workers(unsigned cores);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t max_workers_;
  const char* thread_name_;
  std::chrono::milliseconds idle_exit_;
};

}  // namespace wexo
