// Batched datagram sends over loopback: however the system call groups them (segmented runs of
// equal length, a shorter one closing a run, the segment and byte limits), the receiver sees the
// same datagrams, with their boundaries, in order; read one by one, and read in batches, with and
// without the kernel handing a segmented run over in one piece.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/core/net_hooks.h"
#include "platform/net_hooks.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

TEST(DatagramBatch, EveryGroupingArrivesWhole) {
  zul::platform::install_net_hooks();
  auto hooks = wexo::net_hooks();
  ASSERT_TRUE(hooks->sends_datagram_batches());
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  auto repeat = [](std::size_t n, std::size_t len) { return std::vector<std::size_t>(n, len); };
  const Case cases[] = {
      {"one", {1400}},
      {"equal run", repeat(40, 1400)},
      {"a shorter one closes a run", {1400, 1400, 700, 1400, 1400}},
      {"a longer one starts a new run", {700, 1400, 1400, 1}},
      {"more than 64", repeat(100, 1000)},
      {"more than 65,000 bytes", repeat(60, 1400)},
      {"no two alike", {3, 1, 2, 9000, 5}},
  };
  asio::io_context io;
  udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  rx.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  tx.non_blocking(true);
  const wexo::SocketAddr to(asio::ip::address_v4::loopback(), rx.local_endpoint().port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::span<const std::uint8_t>> parts;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      data.emplace_back(c.sizes[i]);
      for (std::size_t k = 0; k < c.sizes[i]; ++k) data.back()[k] = std::uint8_t(i * 7 + k);
    }
    for (const auto& d : data) parts.emplace_back(d);
    auto sent = hooks->send_datagrams(tx.native_handle(), to, parts);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ(*sent, parts.size());
    std::vector<std::uint8_t> buf(70000);
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto n = rx.receive(asio::buffer(buf));
      ASSERT_EQ(n, data[i].size()) << "datagram " << i;
      EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), buf.begin())) << "datagram " << i;
    }
    rx.non_blocking(true);
    boost::system::error_code ec;
    rx.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "nothing more arrived";
    rx.non_blocking(false);
  }
}

TEST(DatagramBatch, BatchedReadsCutEveryGroupingBackIntoItsDatagrams) {
  zul::platform::install_net_hooks();
  auto hooks = wexo::net_hooks();
  ASSERT_TRUE(hooks->receives_datagram_batches());
  auto repeat = [](std::size_t n, std::size_t len) { return std::vector<std::size_t>(n, len); };
  const std::vector<std::vector<std::size_t>> cases = {
      {1400},           repeat(40, 1400),  {1400, 1400, 700, 1400, 1400},
      {700, 1400, 1},   repeat(100, 1000), {3, 1, 2, 9000, 5},
      repeat(300, 1200)};
  for (bool coalesced : {false, true}) {
    asio::io_context io;
    udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    rx.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    rx.non_blocking(true);
    if (coalesced && !hooks->coalesce_received_datagrams(rx.native_handle())) {
      GTEST_SKIP() << "the kernel does not coalesce received datagrams";
    }
    udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    tx.non_blocking(true);
    const wexo::SocketAddr to(asio::ip::address_v4::loopback(), rx.local_endpoint().port());
    const wexo::SocketAddr from(asio::ip::address_v4::loopback(), tx.local_endpoint().port());
    std::vector<std::uint8_t> buf(wexo::NetHooks::kReceiveSlots *
                                  wexo::NetHooks::kReceiveSlotBytes);
    for (const auto& sizes : cases) {
      SCOPED_TRACE(std::to_string(sizes.size()) + " datagrams, coalesced " +
                   std::to_string(coalesced));
      std::vector<std::vector<std::uint8_t>> data;
      std::vector<std::span<const std::uint8_t>> parts;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        data.emplace_back(sizes[i]);
        for (std::size_t k = 0; k < sizes[i]; ++k) data.back()[k] = std::uint8_t(i * 7 + k);
      }
      for (const auto& d : data) parts.emplace_back(d);
      auto sent = hooks->send_datagrams(tx.native_handle(), to, parts);
      ASSERT_TRUE(sent) << sent.error().message;
      ASSERT_EQ(*sent, parts.size());
      std::size_t next = 0, reads = 0;
      // Bounded: every read returns at least one datagram or says nothing waits.
      while (next < data.size() && reads < data.size() + 4) {
        std::vector<wexo::ReceivedDatagram> got;
        wexo::ReceiveDrops drops;
        auto r = hooks->receive_datagrams(rx.native_handle(), buf, got, drops);
        EXPECT_EQ(drops.total(), 0u);
        ++reads;
        if (!r) {
          ASSERT_EQ(r.error().kind, wexo::ErrorKind::WouldBlock) << r.error().message;
          break;
        }
        for (const auto& d : got) {
          ASSERT_LT(next, data.size());
          ASSERT_EQ(d.size, data[next].size()) << "datagram " << next;
          EXPECT_TRUE(std::equal(data[next].begin(), data[next].end(), buf.begin() + d.offset))
              << "datagram " << next;
          EXPECT_EQ(d.from, from);
          ++next;
        }
      }
      EXPECT_EQ(next, data.size());
      std::vector<wexo::ReceivedDatagram> none;
      wexo::ReceiveDrops none_dropped;
      auto r = hooks->receive_datagrams(rx.native_handle(), buf, none, none_dropped);
      ASSERT_FALSE(r) << "nothing more arrived";
      EXPECT_EQ(r.error().kind, wexo::ErrorKind::WouldBlock);
    }
  }
}

// What a read cannot hand over whole is left out and counted, never passed on cut: a datagram
// longer than its slot, and a read whose control data did not fit (the segment size of a
// coalesced burst may have been in it).
TEST(DatagramBatch, ReadsThatCannotBeHandedOverWholeAreCounted) {
  constexpr std::size_t kSlot = 2048;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool timestamps;  // control data beyond the room kept for the segment size
    std::vector<std::size_t> delivered;
    std::uint64_t truncated, control_truncated;
  };
  const Case cases[] = {
      {"longer than the slot", {100, 3000, 200, kSlot + 1, kSlot}, false, {100, 200, kSlot}, 2, 0},
      {"control data cut", {100, 200, 300}, true, {}, 0, 3},
  };
  auto hooks = zul::platform::net_hooks_with_slots(kSlot);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    rx.non_blocking(true);
    if (c.timestamps) {
      int on = 1;
      ASSERT_EQ(::setsockopt(rx.native_handle(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
    }
    udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const udp::endpoint to(asio::ip::address_v4::loopback(), rx.local_endpoint().port());
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      tx.send_to(asio::buffer(std::vector<std::uint8_t>(c.sizes[i], std::uint8_t(i + 1))), to);
    std::vector<std::uint8_t> buf(wexo::NetHooks::kReceiveSlots * kSlot);
    std::vector<std::size_t> delivered;
    wexo::ReceiveDrops drops;
    for (std::size_t reads = 0; reads < c.sizes.size() + 2; ++reads) {
      std::vector<wexo::ReceivedDatagram> got;
      auto r = hooks->receive_datagrams(rx.native_handle(), buf, got, drops);
      if (!r) {
        ASSERT_EQ(r.error().kind, wexo::ErrorKind::WouldBlock) << r.error().message;
        break;
      }
      for (const auto& d : got) delivered.push_back(d.size);
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(drops.truncated, c.truncated);
    EXPECT_EQ(drops.control_truncated, c.control_truncated);
  }
}

// A direct path at full rate outruns the system's default receive buffer while the reading
// thread writes to the adapter; the widened socket keeps a burst of 2,000 datagrams (about
// 2.8 MB, far past the default cap of 208 KiB) that nobody reads meanwhile.
TEST(DatagramBatch, AWidenedSocketKeepsABurstPastTheSystemDefault) {
  if (::geteuid() != 0) GTEST_SKIP() << "the buffers past the system's cap need CAP_NET_ADMIN";
  zul::platform::install_net_hooks();
  auto hooks = wexo::net_hooks();
  asio::io_context io;
  udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(hooks->widen_socket_buffers(rx.native_handle()));
  rx.non_blocking(true);
  constexpr std::size_t kBurst = 2000;
  const std::vector<std::uint8_t> datagram(1400, 0x5A);
  for (std::size_t i = 0; i < kBurst; ++i) tx.send_to(asio::buffer(datagram), rx.local_endpoint());
  std::size_t kept = 0;
  std::vector<std::uint8_t> buf(2048);
  boost::system::error_code ec;
  while (kept <= kBurst && rx.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++kept;
  EXPECT_EQ(kept, kBurst);
}

}  // namespace
