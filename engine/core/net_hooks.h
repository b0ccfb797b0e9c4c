// What the transport needs of the operating system beyond portable sockets: pinning an IPv4
// socket to one interface and listing the interfaces. platform/ installs the real layer; without
// one, pinning to an interface other than 0 fails and the listing is empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/types.h"
#include "engine/util/error.h"

namespace wexo {

struct InterfaceEntry {
  std::string name;
  std::uint32_t index = 0;
  std::vector<Ipv4> ipv4;  // in the listing's order
};

class NetHooks {
 public:
  virtual ~NetHooks() = default;
  // Pins the IPv4 socket `fd` to the interface (index not 0).
  virtual Status pin_ipv4_socket(int fd, std::uint32_t index) = 0;
  virtual Result<std::vector<InterfaceEntry>> list_interfaces() = 0;
};

// Installs the layer (process-wide; call before any engine starts).
void set_net_hooks(std::shared_ptr<NetHooks> hooks);
std::shared_ptr<NetHooks> net_hooks();

}  // namespace wexo
