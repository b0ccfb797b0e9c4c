// The notification service's request checks that need no network: the route of a request target
// and the /tap and /private_message bodies, read or refused with the reader's error, never a
// crash; every text a reader keeps is judged blank or not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/peers/notification_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto route = zul::notification_route_of(in);
  // A query never changes the route.
  std::string target(in.substr(0, in.find('?')));
  if (zul::notification_route_of(target + "?x=1") != route) __builtin_trap();

  if (auto tap = zul::read_tap_body(in)) {
    if (tap->device_name) (void)zul::is_blank(*tap->device_name);
  } else {
    (void)tap.error().chain();
  }
  if (auto msg = zul::read_private_message_body(in)) {
    if (msg->device_name) (void)zul::is_blank(*msg->device_name);
    if (msg->message) (void)zul::is_blank(*msg->message);
  } else {
    (void)msg.error().chain();
  }
  // Raw bytes, broken UTF-8 included.
  (void)zul::is_blank(in);
  return 0;
}
