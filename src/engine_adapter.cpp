// The wexo engine behind the client's engine interface.
#include "src/wexo_manager.h"

namespace zul {
namespace {

// Stands in until the engine library offers its constructor: every start fails with a clear
// text instead of pretending to connect.
class MissingEngine : public EngineBackend {
 public:
  Result<std::shared_ptr<const EngineConfig>> make_config(const EngineSettings&) override {
    return std::make_shared<const EngineConfig>();
  }
  Result<std::shared_ptr<EngineHandle>> start(const EngineConfig&,
                                              std::shared_ptr<EngineEvents>) override {
    return fail("the wexo engine is not part of this build");
  }
};

}  // namespace

std::shared_ptr<EngineBackend> wexo_engine_backend() {
  return std::make_shared<MissingEngine>();
}

}  // namespace zul
