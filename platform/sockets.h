// What the client asks of the kernel about its own sockets: who owns the other end of a loopback
// connection, and how many descriptors the process may hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace zul::platform {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
// force (0 when it cannot be read).
std::uint64_t raise_descriptor_limit();

// The user this process runs as (the owner of the sockets it creates).
std::uint32_t own_uid();

enum class OwnerLookup {
  Found,        // an established socket, and its owner
  NotFound,     // no established socket there: gone, closing, or not on this host
  Unavailable,  // the tables cannot be read at all
};
struct SocketOwner {
  OwnerLookup lookup = OwnerLookup::Unavailable;
  std::uint32_t uid = 0;
};

// Where owners are read from. Automatic asks sock_diag and reads the /proc tables only where
// the kernel does not answer it; a test chooses one source, or a folder of its own tables.
enum class OwnerSource { Automatic, SockDiag, ProcNet };
struct OwnerTables {
  OwnerSource source = OwnerSource::Automatic;
  std::string proc_net = "/proc/net";  // holds tcp and tcp6
};

// An accepted connection's two ends, as the accepted socket sees them.
struct AcceptedEnds {
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
};

// The owners of the far ends of a burst of accepted loopback connections, in the burst's order,
// from the kernel's socket tables. Only an established socket names its owner: a socket that
// has sent its request and closed leaves a time-wait entry that names root, whoever opened it.
// Costs one sock_diag query per connection, and at most one read of each /proc table for the
// whole burst. An IPv6 socket may reach an IPv4 listener through a mapped address, and the
// reverse; both are found.
std::vector<SocketOwner> loopback_peer_owners(std::span<const AcceptedEnds> burst,
                                              const OwnerTables& tables = {});

// A burst of one.
SocketOwner loopback_peer_owner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote,
                                const OwnerTables& tables = {});

}  // namespace zul::platform
