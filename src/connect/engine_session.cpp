// The engine's reports and what the page sees of them: the callback of one instance, the mapping
// of engine errors to user texts, and the state snapshot with its event.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "src/connect/wexo_manager.h"
#include "src/core/log.h"
#include "src/core/runtime.h"

namespace zul {
namespace {

// Turns engine reports into session state and state into what the page sees. SessionCallback
// writes flags, address and error texts into the shared EngineSessionState, then emit_engine_state
// builds a snapshot from that state and the live engine, passes it to the runtime record and sends
// the page an event if it changed. A waiting start polls the same flags, so a reason is stored
// before the flag that ends the wait. Error mapping picks the user text and decides whether a
// report ends the start or the whole session. The IPv4, white space and version helpers feed the
// peer list in the snapshot.
auto logger() {
  return log::target("zul_client_lib::wexo_manager");
}

// Changes A to Z and leaves other bytes alone, so UTF-8 text stays intact and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares bytes exactly. Callers lower the text first, so needles have to be written in lower
// case to match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Unicode White_Space code points.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with this byte; 1 for a stray byte.
std::size_t utf8_length(unsigned char b) {
  // The high bits of a lead byte give the length: 0xE3 is 1110 0011, so it starts a three-byte
  // sequence. Continuation bytes fall through to 1, which lets callers step over malformed text
  // and still make progress.
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (len == 1) return b;
  // Strips the length bits from the lead byte, then each following byte adds six bits. For E3 80
  // 80 the mask is 0x0F, leaving 3, and two shifts by six give 0x3000, the ideographic space. The
  // caller has to ensure that len bytes exist from pos on.
  char32_t c = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return c;
}

// Substring groups of the engine's free-text errors, tested in order.
struct TextGroup {
  std::initializer_list<std::string_view> needles;
  const char* text;
};

// The first matching group wins, so a text with both "timed out" and "token" gets the timeout
// message. Needles are in lower case because detail_group lowers the text before it searches.
const std::array<TextGroup, 7> kDetailGroups = {{
    {{"timeout", "timed out"}, "内核异常：连接超时，请检查节点网络或服务端状态"},
    {{"connection refused", "actively refused"},
     "内核异常：服务器拒绝连接，请确认节点服务正在运行"},
    {{"token"}, "内核异常：连接令牌无效，请重新获取节点配置"},
    {{"password"}, "内核异常：连接密码校验失败，请重新获取节点配置"},
    {{"permission denied", "access is denied", "operation not permitted"},
     "内核异常：权限不足，请以管理员权限运行客户端"},
    {{"network is unreachable", "no route to host"}, "内核异常：网络不可达，请检查本机网络连接"},
    {{"connection reset", "reset by peer"}, "内核异常：连接被远端重置，请稍后重试"},
}};

// The groups that name a connect attempt that cannot succeed soon.
constexpr std::size_t kRefusedGroup = 1;
// Like kRefusedGroup, this is a position in kDetailGroups. Inserting or moving a group means
// adjusting both numbers, or start_failure_text ends a start for the wrong kind of failure.
constexpr std::size_t kUnreachableGroup = 5;

constexpr const char* kUnknownEmpty = "内核异常：未知错误";
constexpr const char* kUnknownDetail = "内核异常：发生未知内核错误，请查看客户端日志";

// The trimmed raw text of a Warn or Unknown error: its message, else its whole text form.
std::string detail_text(const EngineErrorReport& info) {
  // An absent or empty message falls back to the text form, which starts with "ErrorType=" and so
  // is not empty after trimming. A message made of white space alone is used as it is and trims to
  // nothing, which map_engine_error answers with kUnknownEmpty.
  std::string raw = info.msg && !info.msg->empty() ? *info.msg : info.text();
  return std::string(trim_white(raw));
}

// The result points into kDetailGroups itself, so callers can compare it with the address of an
// entry to learn which group matched. Null means that no needle was found.
const TextGroup* detail_group(const std::string& trimmed) {
  auto lower = ascii_lower(trimmed);
  for (const auto& g : kDetailGroups) {
    if (contains_any(lower, g.needles)) return &g;
  }
  return nullptr;
}

std::string device_failure_text(const EngineErrorReport& info) {
  // Only the message is searched, not the source. Without a message, no needle matches and the
  // general text at the end is returned.
  auto lower = ascii_lower(info.msg.value_or(""));
  if (contains_any(lower, {"loadlibraryexw", "source: 126", "module could not be found"})) {
    return "Wintun 运行时 DLL 加载失败，请尝试重新安装客户端";
  }
  if (contains_any(lower, {"permission denied", "access is denied", "operation not permitted"})) {
    return "需要管理员或 root 权限才能创建虚拟网卡";
  }
  return "创建虚拟网卡失败，请确认没有其他实例占用";
}

}  // namespace

// --- text forms ----------------------------------------------------------------------------

std::string dotted_ipv4(std::uint32_t a) {
  // The first octet is the top byte: 0x0A1A0002 becomes 10.26.0.2.
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') ++n;
    // The count above runs to 4, so a part that is too long is seen here instead of being cut to
    // three digits. A lone "0" passes and "01" does not. With at most three digits left, the
    // conversion below cannot overflow.
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    unsigned v = 0;
    std::from_chars(text.data(), text.data() + n, v);
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

const char* to_string(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::TokenError:
      return "TokenError";
    case EngineErrorKind::Disconnect:
      return "Disconnect";
    case EngineErrorKind::AddressExhausted:
      return "AddressExhausted";
    case EngineErrorKind::IpAlreadyExists:
      return "IpAlreadyExists";
    case EngineErrorKind::InvalidIp:
      return "InvalidIp";
    case EngineErrorKind::LocalIpExists:
      return "LocalIpExists";
    case EngineErrorKind::FailedToCrateDevice:
      return "FailedToCrateDevice";
    case EngineErrorKind::Warn:
      return "Warn";
    case EngineErrorKind::Unknown:
      return "Unknown";
    case EngineErrorKind::ServerKeyChanged:
      return "ServerKeyChanged";
  }
  return "Unknown";
}

// Each field ends with a space and missing fields are left out: Disconnect with the message "lost"
// gives "ErrorType=Disconnect ,msg=lost " including the final space, which detail_text trims off.
std::string EngineErrorReport::text() const {
  std::string out = fmt::format("ErrorType={} ", to_string(code));
  if (msg) out += fmt::format(",msg={} ", *msg);
  if (source) out += fmt::format(",source={} ", *source);
  return out;
}

std::string TunReport::text() const {
  return fmt::format("name={} ,version={}", name, version);
}

std::string ConnectReport::text() const {
  return fmt::format("count={} ,address={}", count, address);
}

std::string HandshakeReport::text() const {
  // A finger selects the first form; without one the text says no_secret instead.
  if (finger) return fmt::format("finger={} ,server version={}", *finger, version);
  return fmt::format("no_secret server version={}", version);
}

// Returns a view into the caller's text, so that text must outlive the result. Empty or all-white
// input gives an empty view.
std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    // The length is capped at the bytes that remain, so a sequence cut off at the end of the text
    // is not read past its end.
    auto len = std::min(utf8_length(static_cast<unsigned char>(s.front())), s.size());
    if (!is_white(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = s.size() - 1;
    // Goes back at most three bytes, since a UTF-8 sequence has no more than four.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto len = utf8_length(static_cast<unsigned char>(s[start]));
    // The sequence found must end exactly at the end of the text. With 'a' followed by a stray
    // 0x80, the search stops at 'a', whose length of 1 does not reach the end, so the last byte is
    // judged alone.
    if (start + len != s.size()) {
      start = s.size() - 1;
      len = 1;
    }
    if (!is_white(decode_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

// --- error mapping ---------------------------------------------------------------------------

MappedEngineError map_engine_error(const EngineErrorReport& info) {
  // The two flags after the text say whether the error ends a waiting start and whether it ends
  // the session. Disconnect sets neither because the engine retries; a changed server key sets
  // both. Warn and Unknown have no fixed text and are sorted by their message below.
  switch (info.code) {
    case EngineErrorKind::TokenError:
      return {"连接令牌无效", true};
    case EngineErrorKind::Disconnect:
      return {"与服务器断开连接", false};
    case EngineErrorKind::AddressExhausted:
      return {"可分配地址已耗尽", true};
    case EngineErrorKind::IpAlreadyExists:
      return {"虚拟 IP 已存在", true};
    case EngineErrorKind::InvalidIp:
      return {"服务端返回了无效的虚拟 IP", true};
    case EngineErrorKind::LocalIpExists:
      return {"本地存在冲突 IP", true};
    case EngineErrorKind::FailedToCrateDevice:
      return {device_failure_text(info), true};
    case EngineErrorKind::ServerKeyChanged:
      return {kServerKeyChangedText, true, true};
    case EngineErrorKind::Warn:
    case EngineErrorKind::Unknown:
      break;
  }
  auto trimmed = detail_text(info);
  if (trimmed.empty()) return {kUnknownEmpty, false};
  // A recognised detail gives a better text but does not end the start by itself;
  // start_failure_text looks separately at refused and unreachable connects.
  if (const auto* g = detail_group(trimmed)) return {g->text, false};
  // The page gets a general text that refers to the client log, so the raw detail is written
  // there.
  logger()->debug("未识别的内核错误详情：{}", trimmed);
  return {kUnknownDetail, false};
}

std::optional<std::string> start_failure_text(const EngineErrorReport& info,
                                              const MappedEngineError& mapped) {
  if (mapped.ends_start) return mapped.text;
  // Only the engine's report of a connect attempt that the server's host refused or could not be
  // reached ("connect:{address},error:{cause}") ends a waiting start early. A plain drop or a
  // brief failure leaves the start waiting: the engine retries every 5 s and may still succeed.
  if (info.code != EngineErrorKind::Disconnect || !info.msg) return std::nullopt;
  constexpr std::string_view kPrefix = "connect:", kCause = ",error:";
  std::string_view msg = *info.msg;
  auto at = msg.find(kCause);
  if (!starts_with(msg, kPrefix) || at == std::string_view::npos) return std::nullopt;
  // Only the part after the marker is sorted, so words in the address cannot select a group.
  // "connect:host:80,error:Connection refused" leaves "Connection refused", which matches the
  // refused group and ends the start. A cause of "timed out" matches another group and the start
  // goes on waiting.
  const auto* group = detail_group(std::string(trim_white(msg.substr(at + kCause.size()))));
  if (group == &kDetailGroups[kRefusedGroup] || group == &kDetailGroups[kUnreachableGroup]) {
    return std::string(group->text);
  }
  return std::nullopt;
}

// --- callback --------------------------------------------------------------------------------

void SessionCallback::success() {
  // No callback sets this back to false, so it records that the instance connected once. Whether
  // it is connected right now is asked of the engine in build_wexo_info.
  state_->connected.exchange(true);
  state_->stopped.exchange(false);
  // Clears reasons left by earlier failed attempts; otherwise a later stop without an error of its
  // own would show an outdated one.
  state_->last_error.set(std::nullopt);
  state_->connect_error.set(std::nullopt);
  emit_engine_state(*state_);
}

void SessionCallback::create_tun(const TunReport& info) {
  logger()->info("create_tun {}", info.text());
}

void SessionCallback::connect(const ConnectReport& info) {
  logger()->info("connect {}", info.text());
}

bool SessionCallback::handshake(const HandshakeReport& info) {
  logger()->info("handshake {}", info.text());
  return true;
}

bool SessionCallback::register_device(const RegisterReport& info) {
  state_->stopped.exchange(false);
  // current_virtual_ip prefers this stored address to asking the engine, so it has to be set
  // before the snapshot is emitted.
  state_->current_ip.set(dotted_ipv4(info.virtual_ip));
  emit_engine_state(*state_);
  return true;
}

void SessionCallback::error(const EngineErrorReport& info) {
  auto mapped = map_engine_error(info);
  // Stored for every report, even one that changes nothing else, because a later stop shows the
  // last error as its reason.
  state_->last_error.set(mapped.text);
  if (mapped.ends_session) {
    // The engine goes on refusing whatever it tries: the session is over, and the page, the
    // runtime record and a waiting start are told so with the reason, instead of "connecting"
    // for ever.
    logger()->warn("内核会话结束：{}", info.text());
    // The reason is set before the stopped flag, so a start that polls between the two steps
    // already finds the text to return.
    state_->connect_error.set(mapped.text);
    state_->stopped.exchange(true);
    emit_engine_state(*state_);
    return;
  }
  // Before the first success a refused or unreachable server ends the start at once; other
  // reports leave it waiting for the engine's next attempt.
  if (!state_->connected.load()) {
    if (auto text = start_failure_text(info, mapped)) state_->connect_error.set(std::move(*text));
  } else if (mapped.ends_start) {
    state_->connect_error.set(mapped.text);
  }
  emit_engine_state(*state_);
}

void SessionCallback::stop() {
  state_->stopped.exchange(true);
  emit_engine_state(*state_);
}

void SessionCallback::peer_client_list(std::size_t count) {
  // The count is merely logged. The snapshot reads the peers from the engine, so this report
  // serves as a signal that the list may have changed.
  logger()->info("peer_client_list count={}", count);
  emit_engine_state(*state_);
}

// --- session state setters -------------------------------------------------------------------

void set_state_app_handle(EngineSessionState& state, AppHandlePtr app) {
  state.app_handle.set(std::move(app));
}

void set_state_runtime_link(EngineSessionState& state, std::optional<RuntimeStateStore> link) {
  state.runtime_link.set(std::move(link));
}

// The state holds the engine weakly because the engine's callback holds the state; a strong
// reference here would form a cycle that keeps both alive.
void set_state_engine(EngineSessionState& state, const std::shared_ptr<EngineHandle>& engine) {
  state.engine.set(std::weak_ptr<EngineHandle>(engine));
}

// --- versions ---------------------------------------------------------------------------------

int prerelease_rank(std::optional<std::string_view> tag) {
  // A release ranks above its prereleases, so 1.2.0 sorts after 1.2.0-rc1. An empty tag counts as
  // a release. Numbers inside the tag are ignored: rc1 and rc2 both rank 3.
  if (!tag || trim_white(*tag).empty()) return 4;
  auto lower = ascii_lower(*tag);
  if (starts_with(lower, "rc")) return 3;
  if (starts_with(lower, "beta")) return 2;
  if (starts_with(lower, "alpha")) return 1;
  return 0;
}

// Reads three numbers with an optional "v", tag and build part. "v1.4.0-rc.2+abc" loses the "v"
// and "+abc", splits off the tag "rc.2" and gives 1, 4, 0 with rank 3. The build part goes first,
// so a dash inside it is not taken for a tag.
std::optional<PeerVersion> parse_peer_version(std::string_view text) {
  text = trim_white(text);
  if (starts_with(text, "v")) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  std::optional<std::string_view> tag;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    tag = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto part = text.substr(0, dot);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // Catches a number too large for 64 bits, which the digit check lets through.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return PeerVersion{parts[0], parts[1], parts[2], prerelease_rank(tag)};
}

std::string display_version(std::string_view text) {
  auto trimmed = trim_white(text);
  if (trimmed.empty()) return kOlderVersion;
  auto version = parse_peer_version(trimmed);
  // Dereferenced without a check, so kVersionFloor must stay a text that parse_peer_version
  // accepts.
  static const auto kFloor = *parse_peer_version(kVersionFloor);
  // A version that cannot be read is shown the same way as one below the floor. Others are shown
  // as sent, trimmed but with any "v" or tag kept.
  if (!version || *version < kFloor) return kOlderVersion;
  return std::string(trimmed);
}

bool peer_devices_eq(const std::vector<PeerDevice>& a, const std::vector<PeerDevice>& b) {
  return a == b;
}

// --- snapshot ---------------------------------------------------------------------------------

std::vector<PeerDevice> peer_list(EngineHandle& engine, std::optional<std::string> own_ip) {
  // A missing or unreadable own address leaves this empty, and then no peer is left out as being
  // this device.
  auto own = own_ip ? parse_ipv4(*own_ip) : std::nullopt;
  std::vector<PeerDevice> peers;
  for (const auto& p : engine.device_list()) {
    if (!p.online || (own && p.virtual_ip == *own) || starts_with(p.name, kServiceDevicePrefix)) {
      continue;
    }
    auto rt = engine.route_rt(p.virtual_ip);
    peers.push_back({p.name, dotted_ipv4(p.virtual_ip), display_version(p.client_version),
                     rt && *rt >= 0 ? std::to_string(*rt) : std::string(kLatencyPending)});
  }
  std::stable_sort(peers.begin(), peers.end(), [](const PeerDevice& a, const PeerDevice& b) {
    if (a.device_name != b.device_name) return a.device_name < b.device_name;
    return a.ip < b.ip;
  });
  return peers;
}

std::optional<std::string> current_virtual_ip(const EngineSessionState& state,
                                              const std::shared_ptr<EngineHandle>& engine) {
  if (auto ip = state.current_ip.get()) return ip;
  if (!engine) return std::nullopt;
  auto v = engine->current_virtual_ip();
  // Zero stands for no address yet, so the page gets no address instead of 0.0.0.0.
  if (v == 0) return std::nullopt;
  return dotted_ipv4(v);
}

// Separates two kinds of missing engine: one not stored yet gives an empty reference without the
// released mark, while one that was stored and has since gone sets it. build_wexo_info shows the
// first as connecting and the second as disconnected.
EngineRef state_engine(const EngineSessionState& state) {
  auto weak = state.engine.get();
  if (!weak) return {};
  auto engine = weak->lock();
  return {engine, engine == nullptr};
}

WexoInfo build_wexo_info(const EngineSessionState& state, const EngineRef& ref) {
  auto ip = current_virtual_ip(state, ref.engine);
  auto disconnected = [&] {
    return WexoInfo{false, "disconnected", {}, ip, state.last_error.get().value_or(kEngineStopped)};
  };
  if (state.stopped.load()) return disconnected();
  // An engine whose every handle is gone has stopped, whether or not it said so yet.
  if (ref.released) return disconnected();
  // Reports can arrive while the engine is still being constructed, before start_kernel has stored
  // it; that phase counts as connecting.
  if (!ref.engine) return WexoInfo{true, "connecting", {}, ip, std::nullopt};
  if (ref.engine->is_stopped()) return disconnected();
  auto status = ref.engine->is_connected() ? "connected" : "connecting";
  // A live instance carries no error text even if last_error is set, so a passing failure shows up
  // only through the connecting status.
  return WexoInfo{true, status, peer_list(*ref.engine, ip), ip, std::nullopt};
}

void emit_engine_state(EngineSessionState& state) {
  auto app = state.app_handle.get();
  auto link = state.runtime_link.get();
  auto ref = state_engine(state);
  auto snapshot = build_wexo_info(state, ref);
  // Callbacks run on the engine's own threads; the last handle must not be released there,
  // since releasing it tears down the engine those threads belong to.
  if (ref.engine && ref.engine.use_count() == 1) {
    Runtime::get().spawn([last = std::move(ref.engine)] {});
  }
  ref.engine.reset();
  // The runtime record receives every snapshot, while the page event below is sent only for a
  // changed one.
  if (link) link->apply_engine_state(snapshot);
  // Comparing and storing happen in one step under the lock, so two threads that bring the same
  // new snapshot do not both send it.
  bool changed = state.last_snapshot.with([&](std::optional<WexoInfo>& last) {
    if (last && *last == snapshot) return false;
    last = snapshot;
    return true;
  });
  if (!changed || !app) return;
  if (auto r = app->emit(kWexoStateEvent, snapshot.to_json()); !r) {
    logger()->debug("发送内核状态更新失败：{}", r.error().chain());
  }
}

}  // namespace zul
