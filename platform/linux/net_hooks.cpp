#include "platform/net_hooks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "engine/core/net_hooks.h"

namespace zul::platform {
namespace {

class LinuxNetHooks final : public wexo::NetHooks {
 public:
  wexo::Status pin_ipv4_socket(int fd, std::uint32_t index) override {
    int value = static_cast<int>(index);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
      return wexo::fail(wexo::Error::other(std::string("bind to interface ") +
                                           std::to_string(index) + ": " + std::strerror(errno)));
    }
    return {};
  }

  wexo::Result<std::vector<wexo::InterfaceEntry>> list_interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return wexo::fail(wexo::Error::other(std::string("getifaddrs: ") + std::strerror(errno)));
    }
    std::vector<wexo::InterfaceEntry> out;
    std::map<std::string, std::size_t> at;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      auto [it, added] = at.try_emplace(a->ifa_name, out.size());
      if (added) out.push_back({a->ifa_name, if_nametoindex(a->ifa_name), {}});
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        out[it->second].ipv4.push_back(wexo::Ipv4(ntohl(sin->sin_addr.s_addr)));
      }
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

void install_net_hooks() {
  wexo::set_net_hooks(std::make_shared<LinuxNetHooks>());
}

}  // namespace zul::platform
