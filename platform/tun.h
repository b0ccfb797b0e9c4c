// The virtual adapter on Linux: a TUN interface (/dev/net/tun, layer 3, no packet information
// header) configured through rtnetlink, with host routes into it.
//
// Where the kernel allows it the interface runs with offloads (IFF_VNET_HDR, TUNSETOFFLOAD with
// checksum, TSO4/6 and USO4/6): the stack hands us TCP and UDP super-packets of up to 64 KiB,
// which receive() cuts into ordinary packets, and send() coalesces in-order TCP segments of one
// flow into one super-packet that flush() writes. So the kernel is entered once per super-packet
// instead of once per packet, while every caller still sees ordinary IP packets. Where the
// kernel refuses (or ZUL_TUN_OFFLOAD=off asks not to try), one packet per call as before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/util/error.h"
#include "platform/linux/tun_offload.h"

namespace zul::platform {

// IPv4 addresses are host-order numbers whose most significant byte is the first octet.
struct TunSettings {
  std::string name = "wexo-tun";
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::uint32_t mtu = 1420;
  // Try the offloads (see above); ZUL_TUN_OFFLOAD=off in the environment clears this.
  bool offload = true;
};

// The text a read returns once the adapter's session is shut down or the interface went down.
inline constexpr const char* kInterfaceDisabled = "The interface has been disabled";

class TunDevice {
 public:
  // Creates and configures the interface (address, netmask, MTU, up). Fails for a netmask that
  // is not a run of leading one-bits, a name that does not fit, or a refused creation.
  static wexo::Result<std::shared_ptr<TunDevice>> create(const TunSettings& settings);

  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  std::uint32_t index() const { return index_; }
  std::string driver_version() const;

  // Blocks until one whole IPv4 packet is read and returns its length. Fails with
  // kInterfaceDisabled after shutdown() or when the interface is down.
  wexo::Result<std::size_t> receive(std::span<std::uint8_t> buffer);
  // Writes one whole IP packet; with offloads a TCP segment may wait for flush().
  // With `verified`, the caller has checked this IPv4 TCP segment's checksum over these bytes
  // (wexo::ipv4_tcp_checksum_valid) and the coalescer does not sum it again. With `held`, the
  // caller leaves the packet's bytes untouched until its next flush(), and a kept segment is
  // written from where it lies instead of being copied.
  wexo::Status send(std::span<const std::uint8_t> packet, bool verified = false, bool held = false);
  // Writes what send() kept back for coalescing.
  wexo::Status flush();
  bool offloads() const { return offload_ != nullptr; }
  // True while segments of the last offloaded read are still to be received (no wait).
  bool has_pending() const;
  // The length of the segment receive() hands out next without reading; 0 when it reads.
  std::size_t pending_len() const;
  // True when receive() would not wait: segments at hand, or a packet queued in the adapter.
  bool readable() const;
  // Ends the session: a blocked receive returns at once with kInterfaceDisabled.
  void shutdown();
  // Starts a new session (and brings the interface up) when none runs.
  wexo::Status enable();

  // Adds a host route into this interface (metric 1, no gateway).
  wexo::Status add_route(std::uint32_t destination, std::uint32_t mask);

 private:
  struct Offload;
  TunDevice(int fd, int light_fd, int wake_fd, std::string name, std::uint32_t index,
            std::unique_ptr<Offload> offload);
  bool interface_up() const;
  // One read from the adapter, waiting only when nothing is there.
  wexo::Result<std::size_t> read_packet(std::span<std::uint8_t> buffer);
  // The queue a packet we write belongs to (the kernel sends the rest of its flow there).
  int queue_for(std::span<const std::uint8_t> ip) const;
  offload::WriteFn writer();
  wexo::Status coalesced(bool ok);

  std::unique_ptr<Offload> offload_;  // absent: one packet per call
  std::atomic<bool> stopped_{false};  // shutdown() until enable()
  int fd_;
  // The adapter's second queue, -1 without one. The kernel keeps a flow on the queue we last
  // wrote it to, so what is not TCP (pings, DNS, other datagrams) has a send ring of its own: a
  // bulk TCP flow that fills the first ring, whose tail the driver drops, drops none of it, and
  // receive() takes the two queues in turn.
  int light_fd_;
  bool light_next_ = true;  // which queue receive() tries first when both have packets
  int wake_fd_;             // eventfd: written by shutdown() to wake a blocked receive
  std::string name_;
  std::uint32_t index_;
};

// True when the mask is a contiguous run of leading one-bits (0 included).
bool is_contiguous_netmask(std::uint32_t mask);

}  // namespace zul::platform
