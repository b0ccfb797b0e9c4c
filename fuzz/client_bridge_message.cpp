// A page message through the bridge's reader, then its arguments through every argument record
// reader and payload kind: each is read or refused with a text, never a crash. A refused message
// that carried a usable id keeps it, so the page is still answered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/command_args.h"
#include "src/shell/bridge_message.h"

namespace {

template <class A>
void check(const A& arg) {
  if (!arg && arg.error().empty()) __builtin_trap();
}

void read_all(const zul::Json& args) {
  check(zul::read_tap_request(args));
  check(zul::read_private_message_request(args));
  check(zul::read_speed_test_request(args));
  check(zul::read_connect_server_request(args));
  check(zul::read_start_wexo_request(args));
  check(zul::read_proxy_config(args));
  check(zul::read_text(&args));
  check(zul::read_flag(&args));
  check(zul::read_optional_text(&args));
  check(zul::read_any(&args));
  (void)zul::describe_json(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = zul::shell::parse_bridge_message(text);
  if (!req) {
    if (req.error().text.empty()) __builtin_trap();
    if (req.error().id && !(req.error().id->is_number_integer() || req.error().id->is_string())) {
      __builtin_trap();
    }
    return 0;
  }
  if (req->cmd.empty()) __builtin_trap();
  if (!(req->id.is_number_integer() || req->id.is_string())) __builtin_trap();
  read_all(req->args);
  // Payload commands read their fields one by one, missing ones included.
  if (req->args.is_object()) {
    for (const auto& [key, value] : req->args.items()) read_all(value);
  }
  check(zul::read_text(nullptr));
  check(zul::read_optional_text(nullptr));
  return 0;
}
