// A minimal rtnetlink client: one request, one acknowledgement.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/util/error.h"

namespace zul::platform::netlink {

// Adds an IPv4 address with its prefix length to an interface.
wexo::Status add_address(std::uint32_t ifindex, std::uint32_t address, int prefix_len);
// Sets the MTU and brings the interface up (or down).
wexo::Status set_link(std::uint32_t ifindex, std::uint32_t mtu, bool up);
// Adds a route to destination/prefix through the interface, metric 1, link scope.
wexo::Status add_route(std::uint32_t ifindex, std::uint32_t destination, int prefix_len);

// Sets how many packets the interface queues for sending.
wexo::Status set_txqlen(std::uint32_t ifindex, std::uint32_t len);

}  // namespace zul::platform::netlink
