#include "src/core/runtime.h"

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

}  // namespace

Runtime& Runtime::get() {
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime()
    : guard_(std::make_unique<
             boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      io_threads_(2),
      workers_(16),
      blocking_(8) {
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
  boost::asio::post(workers_, [f = std::move(f)] { run_guarded(f); });
}

std::future<void> Runtime::spawn_blocking(std::function<void()> f) {
  auto task = std::make_shared<std::packaged_task<void()>>([f = std::move(f)] { run_guarded(f); });
  auto done = task->get_future();
  boost::asio::post(blocking_, [task] { (*task)(); });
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
