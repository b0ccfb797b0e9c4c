/*
 * Checks how engine reports become the texts a user reads, and which of them end a connection
 * start. A report holds a kind with an optional message and source. map_engine_error turns it into
 * a text and an ends_start flag, and start_failure_text then takes both the report and that result
 * to decide whether a start still waiting for its first success has failed. The tests are plain
 * tables, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include "src/connect/wexo_manager.h"

namespace zul {
namespace {

using K = EngineErrorKind;
using std::nullopt;

struct ErrorCase {
  const char* what;
  EngineErrorReport report;
  const char* text;
  // Expected flag from the mapping alone. start_failure_text can still end a start when this is
  // false, as it does for a refused connect attempt.
  bool ends_start;
};

// The free-text results carry the "内核异常：" prefix, the fixed kinds do not. A message that mentions
// a token therefore differs from the TokenError kind in both text and flag.
const char* const kTimeout = "内核异常：连接超时，请检查节点网络或服务端状态";
const char* const kRefused = "内核异常：服务器拒绝连接，请确认节点服务正在运行";
const char* const kToken = "内核异常：连接令牌无效，请重新获取节点配置";
const char* const kUnknownDetail = "内核异常：发生未知内核错误，请查看客户端日志";

// The kind picks one of three paths. Fixed kinds ignore the message, so a Disconnect saying "lost"
// gets the standard text. Adapter creation is sorted by phrases in the message and ends the start
// in every row. Warn and Unknown are searched as free text and do not end it; there the source
// stands in for an absent or empty message. The first matching group wins: "reset by peer, then
// timed out" is a timeout, and "password and token" is about the token.
TEST(MapEngineError, EveryKindAndDetailGroup) {
  const ErrorCase cases[] = {
      {"token", {K::TokenError, nullopt, nullopt}, "连接令牌无效", true},
      {"disconnect", {K::Disconnect, "lost", nullopt}, "与服务器断开连接", false},
      {"exhausted", {K::AddressExhausted, nullopt, nullopt}, "可分配地址已耗尽", true},
      {"ip exists", {K::IpAlreadyExists, nullopt, nullopt}, "虚拟 IP 已存在", true},
      {"invalid ip", {K::InvalidIp, nullopt, nullopt}, "服务端返回了无效的虚拟 IP", true},
      {"local ip", {K::LocalIpExists, nullopt, nullopt}, "本地存在冲突 IP", true},
      {"server key changed",
       {K::ServerKeyChanged, "拒绝服务端密钥对变化", nullopt},
       kServerKeyChangedText,
       true},
      // Adapter creation: by the message's phrase, ASCII case ignored, source never looked at.
      {"dll",
       {K::FailedToCrateDevice, "LoadLibraryExW failed", nullopt},
       "Wintun 运行时 DLL 加载失败，请尝试重新安装客户端",
       true},
      {"dll 126",
       {K::FailedToCrateDevice, "os error, source: 126", nullopt},
       "Wintun 运行时 DLL 加载失败，请尝试重新安装客户端",
       true},
      {"access",
       {K::FailedToCrateDevice, "ACCESS IS DENIED", nullopt},
       "需要管理员或 root 权限才能创建虚拟网卡",
       true},
      {"eperm",
       {K::FailedToCrateDevice, "Operation not permitted (os error 1)", nullopt},
       "需要管理员或 root 权限才能创建虚拟网卡",
       true},
      {"no msg",
       {K::FailedToCrateDevice, nullopt, "permission denied"},
       "创建虚拟网卡失败，请确认没有其他实例占用",
       true},
      // Free text, groups in order.
      {"blank", {K::Warn, "   ", nullopt}, "内核异常：未知错误", false},
      {"source timeout", {K::Warn, nullopt, "Connection TIMED OUT"}, kTimeout, false},
      {"empty msg, source", {K::Warn, "", "operation timed out"}, kTimeout, false},
      {"refused", {K::Unknown, "Connection refused (os error 111)", nullopt}, kRefused, false},
      {"actively", {K::Warn, "target machine actively refused it", nullopt}, kRefused, false},
      {"Token", {K::Unknown, "Token mismatch", nullopt}, kToken, false},
      {"password",
       {K::Warn, "bad password", nullopt},
       "内核异常：连接密码校验失败，请重新获取节点配置",
       false},
      {"perm",
       {K::Warn, "Permission denied", nullopt},
       "内核异常：权限不足，请以管理员权限运行客户端",
       false},
      {"unreachable",
       {K::Warn, "Network is unreachable", nullopt},
       "内核异常：网络不可达，请检查本机网络连接",
       false},
      {"no route",
       {K::Warn, "No route to host", nullopt},
       "内核异常：网络不可达，请检查本机网络连接",
       false},
      {"reset",
       {K::Unknown, "connection reset", nullopt},
       "内核异常：连接被远端重置，请稍后重试",
       false},
      {"reset first, timeout wins",
       {K::Warn, "reset by peer, then timed out", nullopt},
       kTimeout,
       false},
      {"token before password", {K::Warn, "password and token", nullopt}, kToken, false},
      {"other", {K::Unknown, "something odd", nullopt}, kUnknownDetail, false},
      // Without a message the text form takes part: "ErrorType=Unknown " names no group.
      {"nothing", {K::Unknown, nullopt, nullopt}, kUnknownDetail, false},
  };
  for (const auto& c : cases) {
    auto got = map_engine_error(c.report);
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_EQ(got.ends_start, c.ends_start) << c.what;
  }
}

// Absent parts vanish together with their label and comma, while the space after each engine error
// part stays, even at the end. The extra parentheses are needed because the preprocessor would
// split the braced arguments at their commas.
TEST(EngineErrorText, TextFormsOfTheReports) {
  EXPECT_EQ((EngineErrorReport{K::Warn, "m", "s"}.text()), "ErrorType=Warn ,msg=m ,source=s ");
  EXPECT_EQ((EngineErrorReport{K::Disconnect, nullopt, "s"}.text()),
            "ErrorType=Disconnect ,source=s ");
  // A missing fingerprint is replaced by a marker instead of being left out.
  EXPECT_EQ((HandshakeReport{nullopt, "1.2"}.text()), "no_secret server version=1.2");
  EXPECT_EQ((HandshakeReport{"ab", "1.2"}.text()), "finger=ab ,server version=1.2");
  EXPECT_EQ((TunReport{"Quorvane", "3"}.text()), "name=Quorvane ,version=3");
  EXPECT_EQ((ConnectReport{2, "192.0.2.1:29872"}.text()), "count=2 ,address=192.0.2.1:29872");
}

// Before the first success only the definitive kinds and a refused or unreachable connect attempt
// end the start; a plain drop or a brief failure leaves it waiting for the engine's next attempt.
TEST(StartFailureText, WhichEarlyReportsEndAStart) {
  const char* const kUnreachable = "内核异常：网络不可达，请检查本机网络连接";
  struct Case {
    EngineErrorReport report;
    // nullopt means the start keeps waiting; a text means it ends with that failure.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      // The engine's connect report: the cause decides.
      {{K::Disconnect, "connect:192.0.2.1:29872,error:Connection refused", nullopt}, kRefused},
      {{K::Disconnect, "connect:192.0.2.1:29872,error:Network is unreachable", nullopt},
       kUnreachable},
      {{K::Disconnect, "connect:192.0.2.1:29872,error:No route to host", nullopt}, kUnreachable},
      {{K::Disconnect, "connect:192.0.2.1:29872,error:Connection timed out", nullopt}, nullopt},
      {{K::Disconnect, "connect:192.0.2.1:29872,error:Connection reset by peer", nullopt}, nullopt},
      {{K::Disconnect, "connect:192.0.2.1:29872,error:", nullopt}, nullopt},
      // Not a connect report, whatever its words.
      {{K::Disconnect, "lost: connection refused", nullopt}, nullopt},
      {{K::Disconnect, nullopt, "Connection refused (os error 111)"}, nullopt},
      {{K::Disconnect, "handshake failed", nullopt}, nullopt},
      {{K::Disconnect, nullopt, nullopt}, nullopt},
      {{K::Warn, "read timed out", nullopt}, nullopt},
      {{K::Warn, "Connection refused", nullopt}, nullopt},
      {{K::Warn, "something odd", nullopt}, nullopt},
      {{K::Unknown, "  ", nullopt}, nullopt},
      // The definitive kinds of the table.
      {{K::TokenError, nullopt, nullopt}, "连接令牌无效"},
      {{K::AddressExhausted, nullopt, nullopt}, "可分配地址已耗尽"},
      {{K::IpAlreadyExists, nullopt, nullopt}, "虚拟 IP 已存在"},
      {{K::InvalidIp, nullopt, nullopt}, "服务端返回了无效的虚拟 IP"},
      {{K::LocalIpExists, nullopt, nullopt}, "本地存在冲突 IP"},
      {{K::FailedToCrateDevice, nullopt, nullopt}, "创建虚拟网卡失败，请确认没有其他实例占用"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(start_failure_text(c.report, map_engine_error(c.report)), c.text) << c.report.text();
}

}  // namespace
}  // namespace zul
