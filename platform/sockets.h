// What the client asks of the kernel about its own sockets: who owns the other end of a loopback
// connection, and how many descriptors the process may hold.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace zul::platform {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
// force (0 when it cannot be read).
std::uint64_t raise_descriptor_limit();

// The user this process runs as (the owner of the sockets it creates).
std::uint32_t own_uid();

enum class OwnerLookup {
  Found,
  NotFound,     // no such socket in the tables (it has gone, or is not on this host)
  Unavailable,  // the tables cannot be read at all
};
struct SocketOwner {
  OwnerLookup lookup = OwnerLookup::Unavailable;
  std::uint32_t uid = 0;
};

// The owner of the TCP socket at the far end of an accepted loopback connection, from the
// kernel's socket tables. `local` and `remote` are the accepted socket's own ends.
SocketOwner loopback_peer_owner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote);

}  // namespace zul::platform
