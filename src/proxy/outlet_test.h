// The outlet test: asks an online outlet to reach a test host on port 443, each step under its
// own time limit, and reports the first failure. It changes no state.
#pragma once

#include <chrono>
#include <string>

#include "src/core/records.h"
#include "src/core/replies.h"

namespace zul {

struct AppRuntimeState;

// The test host where ZUL_OUTLET_TEST_HOST does not name one.
inline constexpr const char* kDefaultOutletTestHost = "www.example.com";
inline constexpr std::chrono::seconds kOutletTestStepLimit{5};

struct OutletProbeOptions {
  std::string test_host = kDefaultOutletTestHost;
  std::chrono::milliseconds step_limit = kOutletTestStepLimit;
};
// The test host from ZUL_OUTLET_TEST_HOST, the 5 s step limit.
OutletProbeOptions outlet_probe_options_from_env();

// The probe of one outlet; the error text on failure.
std::optional<std::string> probe_outlet(const ProxyOutlet& outlet, const OutletProbeOptions& o);
OutletTestResult test_proxy_outlet(const AppRuntimeState& runtime, const std::string& outlet_id,
                                   const OutletProbeOptions& options);

}  // namespace zul
