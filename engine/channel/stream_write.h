// The writing half of a TCP connection whose reading half lives on another runtime. It writes
// the socket's descriptor itself and waits for room on a readiness descriptor that inbound data
// does not wake (where the system has one: NetHooks::open_write_readiness). Registered with the
// writing runtime as a socket, the descriptor would wake that runtime for every segment the
// peer sends, though it has nothing to do with them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "engine/util/error.h"

namespace wexo {

class NetHooks;

class StreamWriteHalf {
 public:
  // Takes `fd`, a connected stream socket, and closes it when done, also on failure.
  static Result<std::shared_ptr<StreamWriteHalf>> open(boost::asio::io_context& io, int fd);
  ~StreamWriteHalf();
  StreamWriteHalf(const StreamWriteHalf&) = delete;
  StreamWriteHalf& operator=(const StreamWriteHalf&) = delete;

  // All of `bytes`, or the error that ended the writing.
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Ends the sending direction, or both.
  void shutdown(bool both);
  boost::asio::any_io_executor get_executor() { return wait_.get_executor(); }
  // Whether room is awaited on a descriptor of its own (for tests).
  bool separate_readiness() const { return separate_; }

 private:
  StreamWriteHalf(boost::asio::io_context& io, int fd) : fd_(fd), wait_(io) {}

  int fd_;
  std::shared_ptr<NetHooks> hooks_;
  // True: wait_ holds the readiness descriptor and fd_ is closed here. False: wait_ holds fd_.
  bool separate_ = false;
  boost::asio::posix::stream_descriptor wait_;
};

}  // namespace wexo
