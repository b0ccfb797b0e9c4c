// The virtual adapter on Linux: a TUN interface (/dev/net/tun, layer 3, no packet information
// header) configured through rtnetlink, with host routes into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/util/error.h"

namespace zul::platform {

// IPv4 addresses are host-order numbers whose most significant byte is the first octet.
struct TunSettings {
  std::string name = "wexo-tun";
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::uint32_t mtu = 1420;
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
  // Writes one whole IPv4 packet.
  wexo::Status send(std::span<const std::uint8_t> packet);
  // Ends the session: a blocked receive returns at once with kInterfaceDisabled.
  void shutdown();
  // Starts a new session (and brings the interface up) when none runs.
  wexo::Status enable();

  // Adds a host route into this interface (metric 1, no gateway).
  wexo::Status add_route(std::uint32_t destination, std::uint32_t mask);

 private:
  TunDevice(int fd, int wake_fd, std::string name, std::uint32_t index)
      : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), index_(index) {}
  bool interface_up() const;

  int fd_;
  int wake_fd_;  // eventfd: written by shutdown() to wake a blocked receive
  std::string name_;
  std::uint32_t index_;
};

// True when the mask is a contiguous run of leading one-bits (0 included).
bool is_contiguous_netmask(std::uint32_t mask);

}  // namespace zul::platform
