// The client's asynchronous runtime: worker threads for command tasks and background loops, a
// pool for blocking work, and an io_context for timers and sockets.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zul {

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& get();

  boost::asio::io_context& io() { return io_; }
  // Runs f on a worker thread; command tasks may block there (HTTP, child processes).
  void spawn(std::function<void()> f);
  // Runs f on the blocking pool and hands back its completion.
  std::future<void> spawn_blocking(std::function<void()> f);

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
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

}  // namespace zul
