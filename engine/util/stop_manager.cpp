#include "engine/util/stop_manager.h"

#include <spdlog/spdlog.h>  // keeps this file out of the fuzz build, which has no spdlog

#include "engine/util/log.h"

namespace wexo {

Worker& Worker::operator=(Worker&& o) noexcept {
  if (this != &o) {
    release();
    name_ = std::move(o.name_);
    manager_ = std::move(o.manager_);
  }
  return *this;
}

void Worker::release() {
  if (!manager_) return;
  auto manager = std::move(manager_);
  manager_.reset();
  manager->worker_notify(name_);
  name_.clear();
}

std::shared_ptr<StopManager> StopManager::create(Action final_action) {
  return std::shared_ptr<StopManager>(new StopManager(std::move(final_action)));
}

Result<Worker> StopManager::add_listener(const std::string& name, Action action) {
  if (name.empty()) return fail(Error::other("name cannot be empty"));
  std::lock_guard lock(listeners_mu_);
  if (stopped_) return fail(Error::other("stopped"));
  for (const auto& [n, a] : listeners_) {
    if (n == name) return fail(Error::other("stop add_listener " + name + " name already exists"));
  }
  listeners_.emplace_back(name, std::move(action));
  worker_count_.fetch_add(1);
  return Worker(name, shared_from_this());
}

void StopManager::stop() {
  stop_called_.store(true);
  std::lock_guard lock(listeners_mu_);
  stopped_ = true;
  auto taken = std::move(listeners_);
  listeners_.clear();
  for (auto& [name, action] : taken) {
    if (action) action();
  }
}

bool StopManager::wait_timeout(std::chrono::nanoseconds limit) {
  std::unique_lock lock(wait_mu_);
  // Re-reading the count under the waiters' lock means a last release that happened before the
  // wait began is not missed: it notifies under the same lock.
  wait_cv_.wait_for(lock, limit, [this] { return worker_count_.load() == 0; });
  return worker_count_.load() == 0;
}

void StopManager::worker_notify(const std::string& name) {
  // Written before the count drops: once the last Worker is gone the owner may end the process,
  // and a thread must not log after that.
  static auto lg = log::target("wexo::util::notify");
  lg->info("stop {}", name);
  {
    std::lock_guard lock(listeners_mu_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->first == name) {
        auto action = std::move(it->second);
        listeners_.erase(it);
        if (action) action();
        break;
      }
    }
  }
  if (worker_count_.fetch_sub(1) == 1) {
    {
      std::lock_guard lock(wait_mu_);
      wait_cv_.notify_all();
    }
    stop();
    Action final_action;
    {
      std::lock_guard lock(final_mu_);
      final_action = std::move(final_action_);
      final_action_ = nullptr;
      if (final_action) final_action();
    }
  }
}

void worker_stop_all(Worker worker) {
  if (worker.manager()) worker.manager()->stop();
  worker.release();
}

}  // namespace wexo
