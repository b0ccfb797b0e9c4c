// A scripted TCP peer on 127.0.0.1 for the proxy tests: it accepts connections one after another
// and runs the same script on each: expect a number of bytes (recorded), send bytes, stall, close.
// Written apart from the client code, with blocking sockets on a thread of its own.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/core/runtime.h"

namespace zul::testing {

struct PeerStep {
  enum Kind { Expect, ExpectHead, Send, Stall, Close, Echo } kind;
  std::string bytes;      // Send: what to send
  std::size_t count = 0;  // Expect: how many bytes
  static PeerStep expect(std::size_t n) { return {Expect, {}, n}; }
  static PeerStep expect_head() { return {ExpectHead, {}, 0}; }  // up to CR LF CR LF
  static PeerStep send(std::string b) { return {Send, std::move(b), 0}; }
  static PeerStep stall() { return {Stall, {}, 0}; }
  static PeerStep close() { return {Close, {}, 0}; }
  static PeerStep echo() { return {Echo, {}, 0}; }  // echoes until the other side closes
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<PeerStep> script)
      : script_(std::move(script)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // A blocking accept is not woken by closing the acceptor: connect once instead.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    }
    {
      std::lock_guard lock(mutex_);
      for (auto* s : open_) s->close(ec);
    }
    thread_.join();
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Everything received on every connection so far.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    while (!stop_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        open_.push_back(&s);
      }
      serve(s);
      std::lock_guard lock(mutex_);
      open_.clear();
      s.close(ec);
    }
  }
  void record(const char* p, std::size_t n) {
    std::lock_guard lock(mutex_);
    received_.append(p, n);
  }
  void serve(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    for (const auto& step : script_) {
      switch (step.kind) {
        case PeerStep::Expect: {
          std::string buf(step.count, '\0');
          boost::asio::read(s, boost::asio::buffer(buf), ec);
          if (ec) return;
          record(buf.data(), buf.size());
          break;
        }
        case PeerStep::ExpectHead: {
          std::string got;
          char c;
          while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
            boost::asio::read(s, boost::asio::buffer(&c, 1), ec);
            if (ec) return;
            got += c;
          }
          record(got.data(), got.size());
          break;
        }
        case PeerStep::Send:
          boost::asio::write(s, boost::asio::buffer(step.bytes), ec);
          if (ec) return;
          break;
        case PeerStep::Stall:
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        case PeerStep::Close:
          return;
        case PeerStep::Echo: {
          char buf[4096];
          while (true) {
            std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
            if (ec) return;
            record(buf, n);
            boost::asio::write(s, boost::asio::buffer(buf, n), ec);
            if (ec) return;
          }
        }
      }
    }
  }

  std::vector<PeerStep> script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;  // guards received_, open_
  std::string received_;
  std::vector<boost::asio::ip::tcp::socket*> open_;
};

// Runs a coroutine on the client's runtime and waits for its value.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> a) {
  std::promise<T> p;
  boost::asio::co_spawn(
      boost::asio::make_strand(Runtime::get().io()),
      [&]() -> boost::asio::awaitable<void> { p.set_value(co_await std::move(a)); },
      boost::asio::detached);
  return p.get_future().get();
}

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

}  // namespace zul::testing
