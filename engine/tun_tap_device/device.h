// The virtual adapter as the engine sees it. platform/ implements the real adapter; the engine
// only creates it through the factory, writes packets into it and adds its routes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

inline constexpr const char* kInterfaceDisabled = "The interface has been disabled";

struct DeviceConfig {
  std::vector<std::pair<Ipv4, Ipv4>> in_routes;  // (destination, mask)
  std::optional<std::string> device_name;        // absent: "wexo-tun"
  std::uint32_t mtu = 1420;
  Ipv4 virtual_ip;
  Ipv4 virtual_netmask;
  Ipv4 virtual_gateway;
  Ipv4 virtual_network;
  bool tap = false;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::string> version() const = 0;
  virtual Result<std::uint32_t> interface_index() const = 0;
  // Writes one IPv4 packet into the adapter. An adapter that coalesces may keep it until
  // flush(); callers flush at the end of every batch of packets they write.
  virtual Status write(std::span<const std::uint8_t> packet) = 0;
  // Whether write() merges TCP segments, and so first sums every segment to check it. A caller
  // that has just decrypted a packet checks it then, while it is still in that core's cache
  // (ipv4_tcp_checksum_valid), and hands it to write_verified().
  virtual bool merges_segments() const { return false; }
  // write() of an IPv4 TCP segment whose checksum the caller has verified over these very bytes,
  // which it leaves untouched until its next flush(): an adapter that keeps the segment for a
  // merged write may write it from where it lies.
  virtual Status write_verified(std::span<const std::uint8_t> packet) { return write(packet); }
  // Writes out whatever write() kept back.
  virtual Status flush() { return {}; }
  // Blocks until one whole IPv4 packet is read into `buffer`; fails with a text containing
  // kInterfaceDisabled once the session was shut down or the interface went down.
  virtual Result<std::size_t> receive(std::span<std::uint8_t> buffer) = 0;
  // True while receive() has packets at hand and will not block (the rest of one offloaded
  // read): senders may gather until it turns false.
  virtual bool has_pending() const { return false; }
  // The length of the packet receive() hands out next from what it holds, so that a caller can
  // receive it straight where it is to stay; 0 when that is not known.
  virtual std::size_t pending_len() const { return 0; }
  // True when receive() would return without waiting (a packet is at hand or already queued
  // in the system); a reader with work of its own in hand waits only when this is false.
  virtual bool readable() const { return has_pending(); }
  // Starts a new session when none runs.
  virtual Status enable() = 0;
  // Ends a running session (wakes a blocked read).
  virtual void shutdown() = 0;
};
using TunDevicePtr = std::shared_ptr<TunDevice>;

class TunDeviceFactory {
 public:
  virtual ~TunDeviceFactory() = default;
  virtual Result<TunDevicePtr> create_tun_device(const DeviceConfig& config) = 0;
  // Adds a route for destination/mask through the adapter with this index.
  virtual Status add_route(std::uint32_t index, Ipv4 dest, Ipv4 mask) = 0;
};
using TunDeviceFactoryPtr = std::shared_ptr<TunDeviceFactory>;

// The adapter slot shared by the registration (which fills it) and the receive path.
struct TunDeviceSlot {
  std::mutex mu;  // guards device; held for one write
  TunDevicePtr device;
};
using TunDeviceSlotPtr = std::shared_ptr<TunDeviceSlot>;

// Writes one packet into the adapter in the slot; "not tun device" (not found) when empty. With
// `verified`, by write_verified().
Status write_to_tun(TunDeviceSlot& slot, std::span<const std::uint8_t> packet,
                    bool verified = false);
// Whether the adapter in the slot merges TCP segments (false when the slot is empty).
bool tun_merges_segments(TunDeviceSlot& slot);
// Writes out what the adapter in the slot kept back; nothing when the slot is empty.
Status flush_tun(TunDeviceSlot& slot);

}  // namespace wexo
