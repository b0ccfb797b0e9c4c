// Waiting for room on a TCP socket apart from its inbound data: the layer's readiness descriptor
// reports room and stays quiet while the peer sends; the engine's write half writes on through a
// full socket with the layer and without it, and reports a connection the peer reset.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "engine/channel/stream_write.h"
#include "engine/core/net_hooks.h"
#include "platform/net_hooks.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair; `ours` has a small send buffer so that it fills quickly.
struct Pair {
  asio::io_context io;
  tcp::socket ours{io};
  tcp::socket peer{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.open(tcp::v4());
    ours.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    peer.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  }
};

bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1;
}

// Writes to non-blocking `fd` until the socket takes no more.
void fill(int fd) {
  std::vector<std::uint8_t> chunk(64 * 1024, 0x33);
  for (int i = 0; i < 10'000; ++i) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      return;
    }
  }
  FAIL() << "the socket never filled";
}

// Reads what the peer holds until nothing arrives for a moment.
std::size_t drain(tcp::socket& s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t total = 0;
  while (readable(s.native_handle(), 200)) {
    boost::system::error_code ec;
    const auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    total += n;
  }
  return total;
}

TEST(WriteReadiness, ReportsRoomAndNotInboundData) {
  zul::platform::install_net_hooks();
  auto hooks = wexo::net_hooks();
  Pair pair;
  const int fd = pair.ours.native_handle();
  const int ready = hooks->open_write_readiness(fd);
  ASSERT_GE(ready, 0);
  hooks->clear_write_readiness(ready);

  std::vector<std::uint8_t> inbound(32 * 1024, 0x44);
  asio::write(pair.peer, asio::buffer(inbound));
  ASSERT_TRUE(readable(fd, 1000)) << "the data reached the socket";
  EXPECT_FALSE(readable(ready, 100)) << "inbound data woke the writer's wait";

  // Full along the whole path: the peer's window closed and our buffer full behind it.
  for (int i = 0; i < 5; ++i) {
    fill(fd);
    std::this_thread::sleep_for(50ms);
  }
  fill(fd);
  hooks->clear_write_readiness(ready);
  EXPECT_FALSE(readable(ready, 100)) << "a full socket reported room";
  EXPECT_GT(drain(pair.peer), 0u);
  EXPECT_TRUE(readable(ready, 2000)) << "room after the peer read was not reported";
  ::close(ready);
}

TEST(StreamWriteHalf, WritesThroughAFullSocketAndReportsAReset) {
  struct Case {
    const char* name;
    bool layer;
  };
  for (const Case c : {Case{"with the layer", true}, Case{"without it", false}}) {
    SCOPED_TRACE(c.name);
    // Without a layer the engine's default has no readiness descriptor: the write half waits
    // on the socket itself.
    if (c.layer) {
      zul::platform::install_net_hooks();
    } else {
      wexo::set_net_hooks(nullptr);
    }
    Pair pair;
    const int fd = ::dup(pair.ours.native_handle());
    ASSERT_GE(fd, 0);
    auto half = wexo::StreamWriteHalf::open(pair.io, fd);
    ASSERT_TRUE(half) << half.error().message;
    EXPECT_EQ((*half)->separate_readiness(), c.layer);

    // Far more than the two sockets hold, so the write waits for room many times, while the peer
    // also sends: the write half must neither stall nor take that traffic for room.
    std::vector<std::uint8_t> out(8 << 20);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 131 + (i >> 12));
    std::vector<std::uint8_t> in;
    std::thread peer([&] {
      std::vector<std::uint8_t> buf(48 * 1024), noise(4096, 0x55);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (in.size() < out.size() && std::chrono::steady_clock::now() < until) {
        (void)::send(pair.peer.native_handle(), noise.data(), noise.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
        boost::system::error_code ec;
        const auto n = pair.peer.read_some(asio::buffer(buf), ec);
        if (ec) break;
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        std::this_thread::sleep_for(100us);
      }
    });
    boost::system::error_code result = asio::error::would_block;
    asio::co_spawn(
        pair.io, [&]() -> asio::awaitable<void> { result = co_await (*half)->write_all(out); },
        [](std::exception_ptr) {});
    pair.io.run_for(25s);
    // Ends the peer's read should the write have stopped short.
    ::shutdown(pair.peer.native_handle(), SHUT_RDWR);
    peer.join();
    EXPECT_FALSE(result) << result.message();
    EXPECT_TRUE(in == out) << "received " << in.size() << " of " << out.size() << " bytes";

    // Another connection: its peer resets it while the write waits for room.
    Pair reset;
    auto waiting = wexo::StreamWriteHalf::open(reset.io, ::dup(reset.ours.native_handle()));
    ASSERT_TRUE(waiting) << waiting.error().message;
    fill(reset.ours.native_handle());
    reset.peer.set_option(asio::socket_base::linger(true, 0));
    result = asio::error::would_block;
    asio::co_spawn(
        reset.io, [&]() -> asio::awaitable<void> { result = co_await (*waiting)->write_all(out); },
        [](std::exception_ptr) {});
    reset.io.poll();
    EXPECT_EQ(result, asio::error::would_block) << "the write did not wait for room";
    reset.peer.close();
    reset.io.run_for(5s);
    EXPECT_TRUE(result && result != asio::error::would_block) << result.message();
  }
}

}  // namespace
