// What the transport needs of the operating system beyond portable sockets: pinning an IPv4
// socket to one interface, listing the interfaces, sending many datagrams per system call, and
// waiting for room on a stream socket without waking for its inbound data.
// platform/ installs the real layer; without one, pinning to an interface other than 0 fails,
// the listing is empty and datagrams go one by one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

struct InterfaceEntry {
  std::string name;
  std::uint32_t index = 0;
  std::vector<Ipv4> ipv4;  // in the listing's order
  // The prefix length of each ipv4 entry (same order); a listing may leave it out.
  std::vector<std::uint8_t> ipv4_prefix;
};

// One datagram of a batched read: where it lies in the caller's buffer and who sent it.
struct ReceivedDatagram {
  std::size_t offset = 0;
  std::size_t size = 0;
  SocketAddr from;
};

// What a batched read had to leave out: datagrams longer than their slot (cut by the system),
// and reads whose control data was cut, so that a burst handed over in one piece can no longer
// be told from one datagram.
struct ReceiveDrops {
  std::uint64_t truncated = 0;
  std::uint64_t control_truncated = 0;
  std::uint64_t total() const { return truncated + control_truncated; }
};

class NetHooks {
 public:
  virtual ~NetHooks() = default;
  // Pins the IPv4 socket `fd` to the interface (index not 0).
  virtual Status pin_ipv4_socket(int fd, std::uint32_t index) = 0;
  virtual Result<std::vector<InterfaceEntry>> list_interfaces() = 0;

  // Whether send_datagrams works; without it callers send datagrams one by one.
  virtual bool sends_datagram_batches() const { return false; }
  // Sends the datagrams from non-blocking UDP socket `fd` to `to` in as few system calls as the
  // system allows and returns how many went out, in order. A full socket buffer ends the send
  // early; when not even the first went out that is an error of the would-block kind.
  virtual Result<std::size_t> send_datagrams(int fd, const SocketAddr& to,
                                             std::span<const std::span<const std::uint8_t>> parts) {
    return fail(Error::other("batched send not available"));
  }

  // Whether receive_datagrams works; without it callers read datagrams one by one.
  virtual bool receives_datagram_batches() const { return false; }
  // The buffer receive_datagrams reads into: room for this many of the largest datagrams.
  static constexpr std::size_t kReceiveSlots = 16;
  static constexpr std::size_t kReceiveSlotBytes = 65536;
  // Asks the system to hand a burst of one sender's equal datagrams to socket `fd` in one piece
  // (receive_datagrams cuts it back); false where it cannot.
  virtual bool coalesce_received_datagrams(int fd) { return false; }
  // Gives UDP socket `fd` room for a burst at full rate in both directions (the system's default
  // receive buffer holds a few of the coalesced reads above, and a full one drops whole bursts);
  // false where the system keeps its defaults.
  virtual bool widen_socket_buffers(int fd) { return false; }
  // Reads what non-blocking UDP socket `fd` holds in as few system calls as the system allows:
  // up to kReceiveSlots reads of at most kReceiveSlotBytes each into `buffer` (which has room
  // for all of them), each cut into the datagrams it holds, appended to `out` in arrival order.
  // Nothing waiting is an error of the would-block kind; a datagram too large for its slot, or a
  // read whose control data was cut, is left out and counted in `drops`.
  virtual Status receive_datagrams(int fd, std::span<std::uint8_t> buffer,
                                   std::vector<ReceivedDatagram>& out, ReceiveDrops& drops) {
    return fail(Error::other("batched receive not available"));
  }

  // A descriptor that becomes readable when stream socket `fd` can take more bytes (or has
  // failed) and stays quiet while data arrives on it, so that a thread which only writes the
  // socket sleeps through the peer's traffic; -1 where the system has none (the caller then
  // waits on the socket itself). The caller closes it.
  virtual int open_write_readiness(int fd) { return -1; }
  // Takes back what a descriptor from open_write_readiness reported, before the next write.
  virtual void clear_write_readiness(int ready_fd) {}
};

// Installs the layer (process-wide; call before any engine starts).
void set_net_hooks(std::shared_ptr<NetHooks> hooks);
std::shared_ptr<NetHooks> net_hooks();

}  // namespace wexo
