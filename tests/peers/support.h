// Test helpers of the peer suites: an application handle that records notifications, a log
// capture, and a raw HTTP/1.1 exchange over loopback that knows nothing of the service's code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "src/core/app_handle.h"

namespace zul::test {

class RecordingApp final : public AppHandle {
 public:
  Status emit(std::string_view, const Json&) override { return {}; }
  Status show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(title, body);
    cv_.notify_all();
    return {};
  }
  Status show_peer_notification(const PeerNotice& notice) override {
    // A desktop that is slow with the first notice, as a busy one may be.
    if (slow_first.count() != 0 && !slowed_.exchange(true)) std::this_thread::sleep_for(slow_first);
    {
      std::lock_guard lock(mutex_);
      peer_notices_.push_back(notice);
    }
    return show_notification(notice.title, notice.body);
  }
  std::chrono::milliseconds slow_first{0};
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  void exit(int) override {}

  std::vector<PeerNotice> peer_notices() {
    std::lock_guard lock(mutex_);
    return peer_notices_;
  }

  // The notifications shown once n have arrived, or what arrived before the wait ran out.
  std::vector<std::pair<std::string, std::string>> wait_for(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return shown_.size() >= n; });
    return shown_;
  }

 private:
  std::atomic<bool> slowed_{false};
  std::mutex mutex_;  // guards shown_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::vector<PeerNotice> peer_notices_;
};

// Collects the records of one log target while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  ~LogCapture();
  // Whether a record containing the text was written.
  bool contains(const std::string& text) const;
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct RawReply {
  int status = 0;  // 0: no status line arrived
  std::string head;
  std::string body;
  bool has_header(const std::string& name) const;
};

// Connects to 127.0.0.1:port, writes the bytes (then ends its sending side when half_close is
// set), and reads until the peer closes or the limit runs out.
RawReply raw_exchange(unsigned short port, const std::string& bytes,
                      std::chrono::milliseconds limit = std::chrono::seconds(3),
                      bool half_close = false);

// One client connection to 127.0.0.1 (from the given loopback source address when set), driven
// step by step.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port, const char* source = nullptr);
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Everything read until the peer closes or the limit runs out.
  std::string read_all(std::chrono::milliseconds limit);
  // Whether the peer closed the connection (without sending anything) within the limit.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// A stand-in peer: a listening socket on 127.0.0.1 that accepts only when asked to.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  unsigned short port() const { return port_; }
  // Accepts one connection within the limit; -1 when none came.
  int accept_within(std::chrono::milliseconds limit);
  // Reads one request head and its Content-Length body from the connection.
  static std::string read_request(int fd, std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A request with Connection: close and a Content-Length for the body.
std::string http_request(const std::string& method, const std::string& path,
                         const std::string& body, const std::string& extra_headers = "");

}  // namespace zul::test
