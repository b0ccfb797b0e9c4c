/*
 * Sends byte spans over a connected stream socket from a coroutine, trying the send first and
 * suspending only when the socket has no room. open() chooses what the coroutine sleeps on: a
 * separate readiness descriptor or, failing that, the socket itself. That choice, kept in
 * separate_, sets the wait direction in write_all and who closes the socket on destruction.
 */
#include "engine/channel/stream_write.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/net_hooks.h"
#include "engine/util/io_error.h"

namespace wexo {

namespace asio = boost::asio;

Result<std::shared_ptr<StreamWriteHalf>> StreamWriteHalf::open(asio::io_context& io, int fd) {
  std::shared_ptr<StreamWriteHalf> half(new StreamWriteHalf(io, fd));
  boost::system::error_code ec;
  half->hooks_ = net_hooks();
  if (const int ready = half->hooks_->open_write_readiness(fd); ready >= 0) {
    half->wait_.assign(ready, ec);
    if (ec) {
      ::close(ready);
    } else {
      half->separate_ = true;
    }
  }
  if (!half->separate_) {
    ec.clear();
    half->wait_.assign(fd, ec);
    // Dropping half here also closes fd: wait_ is not open, so the destructor closes it directly.
    if (ec) return fail(io_error(ec));
  }
  return half;
}

StreamWriteHalf::~StreamWriteHalf() {
  // Otherwise wait_ holds the socket and closes it.
  if (separate_ || !wait_.is_open()) ::close(fd_);
}

asio::awaitable<boost::system::error_code> StreamWriteHalf::write_all(
    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps a full send buffer from blocking the thread; MSG_NOSIGNAL turns a closed
    // peer into EPIPE instead of SIGPIPE.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      co_return boost::system::error_code(e, boost::system::system_category());
    }
    auto [ec] = co_await wait_.async_wait(separate_ ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    if (separate_) hooks_->clear_write_readiness(wait_.native_handle());
  }
  co_return boost::system::error_code{};
}

void StreamWriteHalf::shutdown(bool both) {
  (void)::shutdown(fd_, both ? SHUT_RDWR : SHUT_WR);
}

}  // namespace wexo
