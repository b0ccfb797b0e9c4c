#include <gtest/gtest.h>

#include "src/connect/engine_adapter.h"

namespace zul {
namespace {

// Every engine error kind reaches the client as its own kind, with the engine's own text form.
TEST(EngineAdapter, ErrorReportsKeepKindAndTextForm) {
  const wexo::ErrorType kinds[] = {
      wexo::ErrorType::TokenError,
      wexo::ErrorType::Disconnect,
      wexo::ErrorType::AddressExhausted,
      wexo::ErrorType::IpAlreadyExists,
      wexo::ErrorType::InvalidIp,
      wexo::ErrorType::LocalIpExists,
      wexo::ErrorType::FailedToCrateDevice,
      wexo::ErrorType::Warn,
      wexo::ErrorType::Unknown,
      wexo::ErrorType::ServerKeyChanged,
  };
  for (auto kind : kinds) {
    for (const auto& info :
         {wexo::ErrorInfo{kind, std::nullopt, std::nullopt},
          wexo::ErrorInfo{kind, "m",
                          wexo::Error{wexo::ErrorKind::ConnectionRefused, "Connection refused"}}}) {
      auto report = engine_error_report(info);
      EXPECT_STREQ(to_string(report.code), wexo::to_string(kind));
      EXPECT_EQ(report.text(), wexo::display(info));
    }
  }
}

}  // namespace
}  // namespace zul
