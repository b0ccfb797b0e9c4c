#include "platform/system.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process.h"

namespace zul::platform {
namespace {

constexpr std::chrono::milliseconds kOpenerWait{3000};

}  // namespace

bool open_with_default_handler(const std::string& target) {
  // xdg-open returns once the handler has taken the address; "--" is not understood by it, so
  // callers hand it only checked absolute URLs.
  // Where the handler runs the browser in the foreground, xdg-open lasts as long as the browser:
  // still running after the limit means the address was taken.
  return spawn_process({"xdg-open", target}, kOpenerWait);
}

bool has_network_admin() {
  if (geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  constexpr int kBit = CAP_NET_ADMIN;
  return (data[kBit / 32].effective & (1u << (kBit % 32))) != 0;
}

}  // namespace zul::platform
