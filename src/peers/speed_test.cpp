/*
 * Measures a list of nodes with a small pool of threads. run_speed_test first gets the machine
 * code and the server time, since every node request needs both, then lets the workers draw ids
 * from a shared counter. Each id goes through speed_test_server_task, which fetches the node's
 * configuration and pings the address in it. The entries are counted only after the threads have
 * been joined.
 */
#include "src/peers/speed_test.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "src/config/machine_code.h"
#include "src/config/server.h"
#include "src/core/command_bodies.h"

namespace zul {

// Binds the three steps to the real functions. node_config dereferences the client, so it must not
// be null.
NodeConfigSource configuration_node_source() {
  return {
      .machine_code = [](AppState& state) { return machine_code_task(state); },
      .server_time = [](AppState& state,
                        const std::string& code) { return fetch_server_time(state, code); },
      .node_config =
          [](const std::shared_ptr<const ConfigServerClient>& client, const std::string& code,
             const std::string& node_id, std::int64_t server_time) {
            return workflow_fetch_config(*client, code, node_id, server_time);
          },
  };
}

SpeedTestEntry speed_test_server_task(const NodeConfigSource& source,
                                      const std::shared_ptr<const ConfigServerClient>& client,
                                      const std::string& machine_code, std::int64_t server_time,
                                      const std::string& node_id, const HostPinger& pinger) {
  SpeedTestEntry entry;
  entry.server_id = node_id;
  auto config = source.node_config(client, machine_code, node_id, server_time);
  // Without a configuration there is no address to ping; the entry carries only the id and the
  // error.
  if (!config) {
    entry.error = config.error().message();
    return entry;
  }
  PingOutcome outcome = pinger(config->server_ip);
  entry.ping = outcome.ping;
  entry.error = outcome.error;
  entry.timeout = outcome.timeout;
  return entry;
}

Result<SpeedTestResult> run_speed_test(AppState& state, const SpeedTestRequest& request,
                                       const NodeConfigSource& source, const HostPinger& pinger) {
  auto code = source.machine_code(state);
  if (!code) return fail(code.error());
  auto time = source.server_time(state, *code);
  if (!time) return fail(time.error());

  const auto& ids = request.server_ids;
  std::mutex mutex;  // guards results
  std::vector<SpeedTestEntry> results;
  results.reserve(ids.size());
  std::atomic<std::size_t> next{0};
  // Called by several threads at once, so source and pinger must tolerate concurrent calls.
  // Capturing by reference works because the threads are joined before these locals go away.
  auto work = [&] {
    // The atomic increment hands each index to one worker. The lock below covers only the append,
    // so slow requests and pings run in parallel.
    for (std::size_t i = next++; i < ids.size(); i = next++) {
      auto entry =
          speed_test_server_task(source, state.config_server_client, *code, *time, ids[i], pinger);
      std::lock_guard lock(mutex);
      results.push_back(std::move(entry));
    }
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t n = std::min(ids.size(), kSpeedTestParallel);
    threads.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads already running share out the remaining ids
      }
    }
    // Runs on the caller's thread when no thread could be started; with an empty id list it
    // returns at once. Otherwise the jthreads are joined at the end of this block, after which
    // results needs no lock.
    if (threads.empty()) work();
  }

  SpeedTestResult out;
  // Reports that the test ran, even when no node answered.
  out.success = true;
  out.total_servers = results.size();
  for (const auto& e : results) {
    if (e.ping) ++out.success_count;
    if (e.timeout) ++out.timeout_count;
  }
  // Whatever is neither a ping nor a time-out is a failure, including an answer without a readable
  // latency. Five entries with three pings and one time-out give a fail_count of 1. The comparison
  // keeps the unsigned subtraction from wrapping.
  std::uint64_t counted = out.success_count + out.timeout_count;
  out.fail_count = out.total_servers > counted ? out.total_servers - counted : 0;
  out.results = std::move(results);
  return out;
}

Result<SpeedTestResult> speed_test_servers(AppState& state, SpeedTestRequest request) {
  return run_speed_test(state, request, configuration_node_source(), ping_host);
}

}  // namespace zul
