// A value behind its own mutex, shared by reference counting: the shape of most AppState slots.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zul {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  // Swaps in a new value and returns the old one.
  T exchange(T v) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(v));
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  T value_{};
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T>
Shared<T> make_shared_locked(T v = T{}) {
  return std::make_shared<Locked<T>>(std::move(v));
}

}  // namespace zul
