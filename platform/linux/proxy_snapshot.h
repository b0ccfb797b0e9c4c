// The text of the five proxy values (system-proxy.json and its backup), read and written apart
// from the files so the reader can be fuzzed on its own.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/system_proxy.h"

namespace zul::platform {

// The fields of an object that read; one of a wrong type is absent, like a registry value of
// the wrong type.
ProxySettingsSnapshot read_present_proxy_fields(const nlohmann::ordered_json& object);

}  // namespace zul::platform
