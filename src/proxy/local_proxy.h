// The two loopback listeners of a running proxy: the local HTTP proxy, which reads a client's
// first request head, has the outlet connect on to the target and then relays bytes both ways,
// and the PAC service, which serves the PAC script.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/sockets.h"
#include "src/proxy/net.h"
#include "src/proxy/outlet.h"

namespace zul {

inline constexpr std::chrono::seconds kProxyHeadTime{60};
inline constexpr std::chrono::seconds kPacHeadTime{10};
// A head may take its whole time only while bytes keep coming: silence this long ends it.
inline constexpr std::chrono::seconds kHeadSilenceLimit{5};
// Connections one listener serves at once; more are closed as they come.
inline constexpr std::size_t kListenerConnectionCap = 256;
// Connections taken from the backlog at once, their owners looked up together.
inline constexpr std::size_t kAcceptBurst = 64;
inline constexpr std::chrono::seconds kRelayIdleLimit{300};
inline constexpr std::size_t kRelayBuffer = 8192;
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kProxyFailureText =
    "本地代理：转发请求失败，请检查代理出口或目标服务状态";

// What a listener lets in. Only sockets that the kernel's tables show as this process's own
// user's, and established, are served at all; when the tables cannot be read, none is.
struct ListenerLimits {
  std::size_t max_connections = kListenerConnectionCap;
  std::chrono::steady_clock::duration head_silence = kHeadSilenceLimit;
  platform::OwnerTables owners;  // where the owners are read (tests choose one source)
};

struct LocalProxyOptions {
  std::chrono::steady_clock::duration head_time = kProxyHeadTime;
  std::chrono::steady_clock::duration idle_limit = kRelayIdleLimit;
  std::chrono::steady_clock::duration exchange_limit = kOutletExchangeLimit;
  ListenerLimits limits;
};

// "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\nConnection: close\r\n\r\n502 Bad Gateway\n"
std::string http_error_response(unsigned status, std::string_view reason);

// Starts the accept loops on their own strands; each ends on the signal or a lasting accept
// error. The listener must be open and listening.
TaskHandle spawn_local_proxy(asio::io_context& io, tcp::acceptor listener,
                             std::shared_ptr<ShutdownSignal> shutdown, OutletUpstream upstream,
                             std::shared_ptr<ActiveProxyStats> stats,
                             LocalProxyOptions options = {});
TaskHandle spawn_pac_service(asio::io_context& io, tcp::acceptor listener,
                             std::shared_ptr<const std::string> script,
                             std::shared_ptr<ActiveProxyStats> stats,
                             std::shared_ptr<ShutdownSignal> shutdown,
                             std::chrono::steady_clock::duration head_time = kPacHeadTime,
                             ListenerLimits limits = {});

// Waits for both tasks until the deadline; aborts both when it passes first. True: both ended.
bool await_proxy_tasks(const TaskHandle& pac, const TaskHandle& proxy,
                       std::chrono::milliseconds deadline);

// Binds a loopback listener with a port of the system's choice.
Result<tcp::acceptor> bind_loopback_listener(asio::io_context& io, const std::string& bind_error);

}  // namespace zul
