// What the proxy's network tasks share: an error that keeps the innermost I/O error beside its
// context chain (so a closed peer can be told from a real failure), the hint texts by error kind,
// the stats the listeners write, the shutdown signal, and time limits on single operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "src/core/error.h"
#include "src/core/locked.h"

namespace zul {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct NetError {
  Error error;
  error_code io;  // the innermost I/O error; empty when the chain ends in a message
  NetError() = default;
  explicit NetError(std::string message) : error(std::move(message)) {}
  NetError(std::string message, error_code ec);
  NetError(Error e, error_code ec) : error(std::move(e)), io(ec) {}
  NetError context(std::string outer) &&;
};
template <class T>
using NetResult = wexo::expected<T, NetError>;
using NetStatus = wexo::expected<void, NetError>;

inline wexo::unexpected<NetError> net_fail(std::string message) {
  return wexo::fail(NetError(std::move(message)));
}
inline wexo::unexpected<NetError> net_fail(std::string message, error_code ec) {
  return wexo::fail(NetError(std::move(message), ec));
}

// The short hint for an error's kind that listener and switch failures carry.
std::string io_error_hint(const error_code& ec);
std::string io_error_hint(const std::error_code& ec);
// The other side went away: reset, aborted, not connected, broken pipe, end of stream; or any
// error whose text says "tcp connection closed".
bool is_peer_closed_error(const NetError& e);

// What the two listeners share with the status loop.
struct ActiveProxyStats {
  std::atomic<std::uint64_t> matched_connections{0};
  Locked<std::optional<std::string>> last_error;  // the latest failure text
};

// Fired once; every subscriber is called then (or at once when subscribing after the fact).
class ShutdownSignal {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  void subscribe(std::function<void()> f);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mutex_;  // guards subscribers_
  std::vector<std::function<void()>> subscribers_;
};

// A listener task: done when its loop has ended.
struct TaskHandle {
  std::shared_future<void> done;
  std::function<void()> abort;  // closes the listener; the loop then ends
};

// Accept errors that say only that this moment is bad (a connection gone before it was taken,
// descriptors or buffers short): the listener pauses and goes on.
bool is_transient_accept_error(const error_code& ec);
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// A read or write that returns (error, bytes), raced against a timer; time-out gives timed_out.
template <class Op>
asio::awaitable<std::tuple<error_code, std::size_t>> within(Op op,
                                                            std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(kAwait));
  if (r.index() == 1) co_return std::tuple<error_code, std::size_t>{asio::error::timed_out, 0};
  co_return std::get<0>(r);
}

// Opens a TCP connection to "host:port" (the port after the last colon, brackets removed from an
// IPv6 host), resolving a name first; the whole within the limit.
asio::awaitable<error_code> connect_within(tcp::socket& socket, const std::string& address,
                                           std::chrono::steady_clock::duration limit);

}  // namespace zul
