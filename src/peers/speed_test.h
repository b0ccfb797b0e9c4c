// The speed test of the node selector: fetches each chosen node's configuration from the
// configuration server and pings its address, all nodes at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/config/server.h"
#include "src/core/app_state.h"
#include "src/core/command_args.h"
#include "src/core/replies.h"
#include "src/peers/ping.h"

namespace zul {

// What the speed test needs of the configuration area, as three steps that a test can fake.
struct NodeConfigSource {
  // The machine code of this run (the cached computation).
  std::function<Result<std::string>(AppState& state)> machine_code;
  // The configuration server's clock in milliseconds, fetched with a machine-code token.
  std::function<Result<std::int64_t>(AppState& state, const std::string& machine_code)> server_time;
  // One node's configuration: request, envelope and decryption, with the common server time.
  std::function<Result<ServerConfig>(const std::shared_ptr<const ConfigServerClient>& client,
                                     const std::string& machine_code, const std::string& node_id,
                                     std::int64_t server_time)>
      node_config;
};

// The source backed by the real configuration-server client.
NodeConfigSource configuration_node_source();

using HostPinger = std::function<PingOutcome(const std::string& host)>;

// Nodes measured at once at most; longer lists wait for a free slot. Node lists are short, so in
// practice every node is measured at the same time.
inline constexpr std::size_t kSpeedTestParallel = 64;

// One node: its configuration, then one ping of its address. Never fails; a failure of either
// step lands in the entry.
SpeedTestEntry speed_test_server_task(const NodeConfigSource& source,
                                      const std::shared_ptr<const ConfigServerClient>& client,
                                      const std::string& machine_code, std::int64_t server_time,
                                      const std::string& node_id, const HostPinger& pinger);

// The whole command: the machine code and the server time once, then every id (duplicates and
// empty ids included) concurrently; entries in the order they finish. Fails only when the
// machine code or the server time cannot be had.
Result<SpeedTestResult> run_speed_test(AppState& state, const SpeedTestRequest& request,
                                       const NodeConfigSource& source, const HostPinger& pinger);

}  // namespace zul
