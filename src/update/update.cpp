#include "src/update/update.h"

namespace zul {

UpdateStatusSnapshot update_status_snapshot(const Locked<UpdateState>& state) {
  return state.with([](const UpdateState& s) {
    return UpdateStatusSnapshot{s.available.has_value(), s.available};
  });
}

}  // namespace zul
