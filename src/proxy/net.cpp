#include "src/proxy/net.h"

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>

#include "src/config/json_text.h"

namespace zul {

NetError::NetError(std::string message, error_code ec) : error(ec.message()), io(ec) {
  error = std::move(error).context(std::move(message));
}

NetError NetError::context(std::string outer) && {
  error = std::move(error).context(std::move(outer));
  return std::move(*this);
}

namespace {

std::string hint_for_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return "系统找不到目标项";
    case EACCES:
    case EPERM:
      return "权限不足，请检查系统代理权限";
    case ECONNREFUSED:
      return "连接被目标服务拒绝";
    case ECONNRESET:
      return "连接被远端重置";
    case EADDRINUSE:
      return "本地端口已被占用，请稍后重试";
    case EADDRNOTAVAIL:
      return "本地监听地址不可用";
    case ETIMEDOUT:
      return "操作超时";
    default:
      return "请检查系统代理设置或安全软件限制";
  }
}

}  // namespace

std::string io_error_hint(const error_code& ec) {
  if (ec == asio::error::timed_out) return "操作超时";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return hint_for_errno(ec.value());
  }
  return hint_for_errno(0);
}

std::string io_error_hint(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return hint_for_errno(ec.value());
  }
  return hint_for_errno(0);
}

bool is_peer_closed_error(const NetError& e) {
  const auto& ec = e.io;
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::not_connected || ec == asio::error::broken_pipe ||
      ec == asio::error::eof) {
    return true;
  }
  return json_text::ascii_lower(e.error.chain()).find("tcp connection closed") != std::string::npos;
}

void ShutdownSignal::fire() {
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard lock(mutex_);
    if (fired_.exchange(true)) return;
    subs.swap(subscribers_);
  }
  for (auto& f : subs) f();
}

void ShutdownSignal::subscribe(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_.load()) {
      subscribers_.push_back(std::move(f));
      return;
    }
  }
  f();
}

bool is_transient_accept_error(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

asio::awaitable<error_code> connect_within(tcp::socket& socket, const std::string& address,
                                           std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return asio::error::invalid_argument;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  tcp::resolver resolver(ex);
  auto attempt = [&]() -> asio::awaitable<error_code> {
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kAwait);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kAwait);
    co_return cec;
  };
  auto r = co_await (attempt() || timer.async_wait(kAwait));
  if (r.index() == 1) {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
    co_return asio::error::timed_out;
  }
  co_return std::get<0>(r);
}

}  // namespace zul
