// Socket errors as engine errors with a kind callers can branch on.
#pragma once

#include <boost/system/error_code.hpp>

#include "engine/util/error.h"

namespace wexo {

Error io_error(const boost::system::error_code& ec);

}  // namespace wexo
