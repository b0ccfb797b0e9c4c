/*
 * Translates Boost.Asio error codes into engine error kinds and keeps the code's own message text.
 */
#include "engine/util/io_error.h"

#include <boost/asio/error.hpp>

namespace wexo {

Error io_error(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  // A code that matches none of the comparisons below stays Other, so callers can still read its
  // message but not branch on it.
  ErrorKind kind = ErrorKind::Other;
  if (ec == e::would_block || ec == e::try_again)
    kind = ErrorKind::WouldBlock;
  else if (ec == e::connection_refused)
    kind = ErrorKind::ConnectionRefused;
  else if (ec == e::interrupted)
    kind = ErrorKind::Interrupted;
  else if (ec == e::address_in_use)
    kind = ErrorKind::AddrInUse;
  else if (ec == e::timed_out)
    kind = ErrorKind::TimedOut;
  else if (ec == e::not_found || ec == e::host_not_found)
    kind = ErrorKind::NotFound;
  return Error{kind, ec.message()};
}

}  // namespace wexo
