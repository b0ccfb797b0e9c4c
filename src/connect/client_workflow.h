// Area connect: from a chosen node to a running engine: the connect workflow, the engine
// manager and its session, and the engine behind the manager's interface.
//
// The road from a node the user picked to a registered engine (connect_to_server), and the
// engine commands of the page (start, stop, kill, query).
//
// What the workflow needs of the configuration server (machine code, server time, node list,
// node configuration) comes through NodeDirectory; node_directory.cpp binds the real client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/config/server.h"
#include "src/core/app_state.h"
#include "src/core/command_args.h"
#include "src/core/error.h"
#include "src/core/records.h"
#include "src/core/replies.h"

namespace zul {

class NodeDirectory {
 public:
  virtual ~NodeDirectory() = default;
  // The machine code of this run (computed once, then cached).
  virtual Result<std::string> machine_code(AppState& state) = 0;
  virtual Result<std::int64_t> server_time(AppState& state, const std::string& machine_code) = 0;
  // GET "/configs" and its envelope.
  virtual Result<std::vector<ServerSummary>> list_nodes(AppState& state,
                                                        const std::string& machine_code) = 0;
  // GET "/config/{id}", its envelope and the decryption.
  virtual Result<ServerConfig> fetch_config(AppState& state, const std::string& server_id,
                                            std::int64_t server_time,
                                            const std::string& machine_code) = 0;
};

// The configuration server of AppState.
std::shared_ptr<NodeDirectory> config_server_directory();

enum class LookupKind { ByName, ById };
struct LookupKey {
  LookupKind kind;
  std::string text;
  bool operator==(const LookupKey&) const = default;
};

inline constexpr const char* kMissingNodeTarget = "连接节点：缺少目标节点 ID 或名称";

std::vector<LookupKey> build_node_lookup_keys(const ConnectServerRequest& request);
// The newest entry of that name (greatest "last_updated", the last of equals).
std::optional<ServerSummary> find_server_by_name(const std::vector<ServerSummary>& list,
                                                 std::string_view name);
Result<ServerConfig> connect_by_id_error(Result<ServerConfig> fetched, const std::string& id);
void clear_connected_server(AppState& state);

Result<ConnectServerResult> connect_to_server_with(AppState& state, ConnectServerRequest request,
                                                   NodeDirectory& directory);
Result<StartWexoResult> start_wexo_with(AppState& state, StartWexoRequest request,
                                        NodeDirectory& directory);

}  // namespace zul
