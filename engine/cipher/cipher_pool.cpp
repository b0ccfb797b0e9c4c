#include "engine/cipher/cipher_pool.h"

#include <algorithm>
#include <string>

#include "engine/util/thread.h"

namespace wexo {

using namespace std::chrono_literals;

struct CipherPool::Shared {
  explicit Shared(const Cipher& c) : cipher(c) {}
  const Cipher cipher;  // the prototype each worker copies
  std::mutex mu;
  std::condition_variable work_cv;  // a job was queued, or the pool is ending
  std::condition_variable done_cv;  // a job has run, or a worker ended
  std::deque<std::shared_ptr<CipherJob>> queue;
  std::size_t running = 0;
  std::size_t idle = 0;
  bool stopping = false;

  // Runs one job outside the lock and marks it done; called with `lock` held.
  static void run_one(Shared& sh, std::unique_lock<std::mutex>& lock, const Cipher& cipher,
                      bool& done_flag, CipherJob& job) {
    lock.unlock();
    job.run(cipher);
    lock.lock();
    done_flag = true;
    sh.done_cv.notify_all();
  }
};

CipherPool::CipherPool(const Cipher& cipher, std::size_t max_workers, const char* thread_name,
                       std::chrono::milliseconds idle_exit)
    : shared_(std::make_shared<Shared>(cipher)),
      max_workers_(max_workers),
      thread_name_(thread_name),
      idle_exit_(idle_exit) {}

CipherPool::~CipherPool() {
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->work_cv.notify_all();
  // The workers hold the shared state themselves, so one that is slow to end touches nothing of
  // ours; the wait only keeps an engine's stop from leaving threads behind.
  shared_->done_cv.wait_for(lock, 2s, [&] { return shared_->running == 0; });
}

std::size_t CipherPool::workers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

bool CipherPool::submit(const std::shared_ptr<CipherJob>& job) {
  if (max_workers_ == 0) return false;
  std::unique_lock lock(shared_->mu);
  if (shared_->stopping) return false;
  job->done_ = false;
  shared_->queue.push_back(job);
  if (shared_->idle >= shared_->queue.size()) {
    shared_->work_cv.notify_one();
    return true;
  }
  if (shared_->running < max_workers_) {
    ++shared_->running;
    lock.unlock();
    auto sh = shared_;
    const auto idle_exit = idle_exit_;
    auto body = [sh, idle_exit] {
      // Each worker works with its own copy of the cipher.
      const Cipher cipher = sh->cipher;
      std::unique_lock lock(sh->mu);
      for (;;) {
        ++sh->idle;
        const bool woke = sh->work_cv.wait_for(lock, idle_exit,
                                               [&] { return sh->stopping || !sh->queue.empty(); });
        --sh->idle;
        if (sh->stopping || !woke) break;
        auto next = std::move(sh->queue.front());
        sh->queue.pop_front();
        Shared::run_one(*sh, lock, cipher, next->done_, *next);
      }
      // Jobs still queued when the last worker leaves are run here, so no waiter hangs.
      while (sh->running == 1 && !sh->queue.empty()) {
        auto next = std::move(sh->queue.front());
        sh->queue.pop_front();
        Shared::run_one(*sh, lock, cipher, next->done_, *next);
      }
      --sh->running;
      sh->done_cv.notify_all();
    };
    if (spawn_named(thread_name_, std::move(body))) return true;
    lock.lock();
    --shared_->running;
  }
  if (shared_->running > 0) {
    shared_->work_cv.notify_one();
    return true;
  }
  // No worker at all: take the job back for the caller to run.
  auto it = std::find(shared_->queue.begin(), shared_->queue.end(), job);
  if (it != shared_->queue.end()) shared_->queue.erase(it);
  return false;
}

void CipherPool::wait(CipherJob& job) {
  std::unique_lock lock(shared_->mu);
  shared_->done_cv.wait(lock, [&] { return job.done_; });
}

void CipherPool::run_or_wait(CipherJob& job, const Cipher& cipher) {
  if (run_if_queued(job, cipher)) return;
  std::unique_lock lock(shared_->mu);
  shared_->done_cv.wait(lock, [&] { return job.done_; });
}

bool CipherPool::run_if_queued(CipherJob& job, const Cipher& cipher) {
  std::unique_lock lock(shared_->mu);
  auto& q = shared_->queue;
  auto it = std::find_if(q.begin(), q.end(), [&](const auto& j) { return j.get() == &job; });
  if (it == q.end()) return false;
  // The queue's reference is dropped only once the job has run: the caller may hold none.
  auto keep = std::move(*it);
  q.erase(it);
  lock.unlock();
  job.run(cipher);
  lock.lock();
  job.done_ = true;
  return true;
}

bool CipherPool::done(CipherJob& job) {
  std::lock_guard lock(shared_->mu);
  return job.done_;
}

std::size_t CipherPool::default_workers(unsigned cores) {
  // One where there are two or three cores; two from four on. A second worker pays since the
  // thread that seals the oldest batch also sends it: the workers then share the sending, not
  // only the sealing, and the reading thread hands off more than it waits (a direct path on an
  // 8-core machine running both ends: 7,100-9,300 Mbit/s against 6,600-6,800 with one).
  if (cores < 2) return 0;
  return cores < 4 ? 1 : 2;
}

}  // namespace wexo
