// The client's asynchronous runtime: worker threads for short background tasks, a pool for
// blocking work (command tasks, HTTP, child processes, waits), and an io_context for timers and
// sockets.
//
// Both pools start their threads only when work arrives and let them go after a while idle, so
// an idle client holds no thread for them, and a burst of slow commands gets threads of its own
// instead of queueing the quick ones behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zul {

// Threads on demand up to a ceiling; beyond it work waits in order. A thread idle for the
// keep-alive ends.
class ElasticPool {
 public:
  ElasticPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(std::function<void()> f);
  // Drops the work not yet started and lets every thread end; join waits until they have.
  void stop();
  void join();
  std::size_t threads() const;

 private:
  void run();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& get();

  boost::asio::io_context& io() { return io_; }
  // Runs f on a worker thread: short tasks that do not wait.
  void spawn(std::function<void()> f);
  // Runs f on the blocking pool and hands back its completion.
  std::future<void> spawn_blocking(std::function<void()> f);

  // Live threads of the two pools (not the io threads).
  std::size_t pool_threads() const { return workers_.threads() + blocking_.threads(); }

  // Stops accepting work and joins the threads (process exit).
  void shutdown();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  Runtime();
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::thread_pool io_threads_;
  ElasticPool workers_;
  ElasticPool blocking_;
};

}  // namespace zul
