// The configuration server behind the connection workflow's NodeDirectory.
#include "src/client_workflow.h"
#include "src/command_bodies.h"

namespace zul {
namespace {

// Only the machine code is really looked up; the three server calls ignore their arguments and
// return an error made from the call's name, so a workflow using this directory fails at its first
// server request.
class ConfigServerDirectory : public NodeDirectory {
 public:
  Result<std::string> machine_code(AppState& state) override { return get_machine_code(state); }
  Result<std::int64_t> server_time(AppState&, const std::string&) override {
    return fail(not_built("fetch_server_time"));
  }
  Result<std::vector<ServerSummary>> list_nodes(AppState&, const std::string&) override {
    return fail(not_built("config_get_all_configs"));
  }
  Result<ServerConfig> fetch_config(AppState&, const std::string&, std::int64_t,
                                    const std::string&) override {
    return fail(not_built("workflow_fetch_config"));
  }
};

}  // namespace

// One instance serves every caller; the static is built on the first call, which C++ makes
// thread-safe.
std::shared_ptr<NodeDirectory> config_server_directory() {
  static const auto directory = std::make_shared<ConfigServerDirectory>();
  return directory;
}

}  // namespace zul
