// The configuration server behind the connection workflow's NodeDirectory.
#include "src/config/machine_code.h"
#include "src/config/replies.h"
#include "src/config/server.h"
#include "src/connect/client_workflow.h"

namespace zul {
namespace {

// Answers the connection workflow's questions about nodes by passing each call to the
// configuration server helpers, with the client taken from the AppState of the call, so the object
// keeps no state of its own.
class ConfigServerDirectory : public NodeDirectory {
 public:
  Result<std::string> machine_code(AppState& state) override { return machine_code_task(state); }
  Result<std::int64_t> server_time(AppState& state, const std::string& machine_code) override {
    return fetch_server_time(state, machine_code);
  }
  Result<std::vector<ServerSummary>> list_nodes(AppState& state,
                                                const std::string& machine_code) override {
    // The request and its reading fail separately: a transport error is returned as it is, and a
    // reply that arrives still has to pass the envelope parser.
    auto reply = send_config_server_request(*state.config_server_client, http::Method::Get,
                                            "/configs", machine_code, std::nullopt);
    if (!reply) return fail(std::move(reply.error()));
    return parse_config_list_envelope(*reply);
  }
  Result<ServerConfig> fetch_config(AppState& state, const std::string& server_id,
                                    std::int64_t server_time,
                                    const std::string& machine_code) override {
    return workflow_fetch_config(*state.config_server_client, machine_code, server_id, server_time);
  }
};

}  // namespace

std::shared_ptr<NodeDirectory> config_server_directory() {
  // One instance serves all callers and is created on first use.
  static const auto directory = std::make_shared<ConfigServerDirectory>();
  return directory;
}

}  // namespace zul
