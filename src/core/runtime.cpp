#include "src/core/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "src/core/log.h"

namespace zul {
namespace {

// An exception escaping a task must not end the process: log it where the task ran.
void run_guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::target(log::kRoot)->error("task failed: {}", e.what());
  } catch (...) {
    log::target(log::kRoot)->error("task failed");
  }
}

// Idle pool threads end after this long, as an async runtime's blocking pool lets them go.
constexpr auto kKeepAlive = std::chrono::seconds(10);
// The blocking pool's ceiling is high: its threads mostly wait (HTTP, child processes, the
// engine's start), and a task there may itself wait for another one.
constexpr std::size_t kMaxBlockingThreads = 512;

std::size_t worker_ceiling() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

ElasticPool::~ElasticPool() {
  stop();
  join();
}

void ElasticPool::post(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(f));
  // Idle threads not yet claimed by earlier work take it; otherwise start one, up to the ceiling.
  if (idle_ >= queue_.size()) {
    work_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;
  ++threads_;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    log::target(log::kRoot)->error("无法创建线程：{}", e.what());
    if (threads_ == 0) queue_.pop_back();  // nobody would ever run it
  }
}

void ElasticPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    if (queue_.empty()) {
      ++idle_;
      bool woke = work_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto f = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(f);
    f = nullptr;  // the task's captures go before the thread counts as idle
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

void ElasticPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    work_.notify_all();
  }
  // Released outside the lock: a task's captures may post work of their own as they go.
}

void ElasticPool::join() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

Runtime& Runtime::get() {
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime()
    : guard_(std::make_unique<
             boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      io_threads_(2),
      workers_(worker_ceiling(), kKeepAlive),
      blocking_(kMaxBlockingThreads, kKeepAlive) {
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(io_threads_, [this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::target(log::kRoot)->error("io task failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(std::function<void()> f) {
  workers_.post(std::move(f));
}

std::future<void> Runtime::spawn_blocking(std::function<void()> f) {
  auto task = std::make_shared<std::packaged_task<void()>>([f = std::move(f)] { run_guarded(f); });
  auto done = task->get_future();
  blocking_.post([task] { (*task)(); });
  return done;
}

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  io_threads_.join();
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace zul
