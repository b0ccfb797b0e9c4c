// The system proxy switch as the proxy start, stop and start-up recovery use it, over the
// platform's store of the desktop's proxy values (platform/system_proxy.h).
#pragma once

#include <memory>

#include "platform/system_proxy.h"
#include "src/core/error.h"

namespace zul {

using platform::ProxySettingsSnapshot;
using platform::SystemProxySettings;

Error system_error(const std::error_code& ec, std::string context);

// Start-up recovery: when the stored PAC address is this client's own, put back the backup (or,
// without one, remove only the address), delete the backup and tell the desktop.
Status cleanup_system_proxy(SystemProxySettings& settings);

// The values to save at switching on. A PAC address of this client's own found there is never
// saved as the user's: a readable backup is still the user's snapshot, else the address counts
// as absent. `from_backup` says the backup already holds the result (it is not rewritten).
struct SwitchOnSnapshot {
  ProxySettingsSnapshot snapshot;
  bool from_backup = false;
};
Result<SwitchOnSnapshot> snapshot_for_switch_on(SystemProxySettings& settings);

// Switching on: snapshot, backup, PAC address, notify. A failed apply writes the snapshot back and
// deletes the backup. Returns the snapshot that switching off writes back.
Result<ProxySettingsSnapshot> switch_system_proxy_on(SystemProxySettings& settings,
                                                     const std::string& pac_url);
// Switching off: the snapshot written back; the backup deleted only when that worked (else the
// next start-up recovery restores from it); the desktop told either way.
Status switch_system_proxy_off(SystemProxySettings& settings,
                               const ProxySettingsSnapshot& snapshot);

}  // namespace zul
