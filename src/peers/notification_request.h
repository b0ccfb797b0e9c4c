// What the local notification service reads of a request without any network part: the route
// a request target names, and the two JSON bodies. Kept apart from the server so it depends on
// nothing but the JSON library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace zul {

enum class NotificationRoute { None, Tap, PrivateMessage };

// The route of a request target ("/tap", "/private_message"; a query is ignored).
NotificationRoute notification_route_of(std::string_view target);

// The two request bodies. A null value counts as absent.
struct TapBody {
  std::optional<std::string> device_name;
};
struct PrivateMessageBody {
  std::optional<std::string> device_name;
  std::optional<std::string> message;
};

// JSON readers of the bodies: an object (unknown keys ignored, a listed key twice invalid) or an
// array holding the fields in order (exactly one, or exactly two); values text or null; nothing
// but white space after the value. The error is the reader's reason.
Result<TapBody> read_tap_body(std::string_view body);
Result<PrivateMessageBody> read_private_message_body(std::string_view body);

// Whether the text is empty after removing Unicode White_Space at both ends.
bool is_blank(std::string_view text);

}  // namespace zul
