/*
 * Turns one run of the system ping program into a PingOutcome. ping_host picks the command and
 * passes it to ping_with, which refuses an unfit host before a process starts, runs the child, and
 * maps a start error, a passed deadline or the captured text to an outcome. parse_ping_output
 * looks for failure wording first and for a latency only afterwards, because a failed run can
 * print millisecond figures too. The compiled latency patterns are shared between threads; they
 * are built on first use and only read from then on.
 */
#include "src/peers/ping.h"

// Must be defined before pcre2.h is included: it maps the generic pcre2_* names to the 8-bit
// functions, which take the UTF-8 bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "platform/process.h"
#include "src/core/command_bodies.h"

namespace zul {
namespace {

// A failed run whose output holds one of these is a time-out only when a timeout phrase says so.
constexpr std::array<std::string_view, 14> kFailurePhrases = {
    "destination host unreachable",
    "general failure",
    "could not find host",
    "name or service not known",
    "temporary failure in name resolution",
    "unknown host",
    "host unreachable",
    "no address associated with hostname",
    "100% packet loss",
    "100.0% packet loss",
    "100% loss",
    "request timed out",
    "timed out",
    "timeout",
};

// Each of these is also in kFailurePhrases, so the wording alone is enough to report a time-out,
// even when the exit code is 0.
constexpr std::array<std::string_view, 6> kTimeoutPhrases = {
    "request timed out", "timed out",          "timeout",
    "100% packet loss",  "100.0% packet loss", "100% loss",
};

// iputils reports an ICMP error ("From 192.0.2.254 icmp_seq=1 Destination Host Unreachable")
// and then counts the echo as lost, so its summary also says "100% packet loss". An answer that
// names the destination unreachable is not a time-out, whatever the summary says.
constexpr std::array<std::string_view, 1> kUnreachablePhrases = {"unreachable"};

// Tried in this order by find_latency, and group 1 holds the number in each. The first takes the
// average from a four-part summary: "= 10.1/12.5/15.0/1.2 ms" gives 12.5. The third also reads
// "time<1ms" as 1. The last accepts any number before "ms", so it has to stay at index 3, which
// find_latency treats differently.
constexpr std::array<const char*, 4> kLatencyPatterns = {
    R"((?i)=\s*[0-9]+(?:\.[0-9]+)?/([0-9]+(?:\.[0-9]+)?)/[0-9]+(?:\.[0-9]+)?/[0-9]+(?:\.[0-9]+)?\s*ms\b)",
    R"((?i)\b(?:average|avg)\s*=\s*([0-9]+(?:\.[0-9]+)?)\s*ms\b)",
    R"((?i)\btime\s*[=<]?\s*([0-9]+(?:\.[0-9]+)?)\s*ms\b)",
    R"(([0-9]+(?:\.[0-9]+)?)\s*ms\b)",
};

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Compiled once; a compiled pattern is read-only and shared by concurrent runs.
const std::array<Code, 4>& latency_patterns() {
  // Initialization of a local static is thread-safe, so speed test threads that arrive here
  // together still compile the patterns once.
  static const std::array<Code, 4> compiled = [] {
    std::array<Code, 4> out;
    for (std::size_t i = 0; i < kLatencyPatterns.size(); ++i) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      // A pattern that fails to compile leaves a null slot, which for_each_group treats as having
      // no matches.
      out[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kLatencyPatterns[i]),
                                 PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err, &offset,
                                 nullptr));
    }
    return out;
  }();
  return compiled;
}

// Reads group 1 of a match as a decimal number; a value too large for a double reads as
// infinity, which the bound below turns into the largest latency.
std::optional<double> read_number(std::string_view digits) {
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  // The whole group must be consumed; a number followed by other characters is no number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Every match of the pattern in the text, left to right; the visitor returns false to stop.
template <class Visit>
void for_each_group(const pcre2_code* code, std::string_view text, Visit&& visit) {
  if (code == nullptr) return;
  // Match data is written by every match, so each call gets its own block while the compiled
  // pattern is shared.
  MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) return;
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    // The patterns are compiled in UTF mode, where invalid UTF-8 in the subject makes the match
    // fail with an error. parse_ping_output therefore decodes the output before it searches.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                         md.get(), nullptr);
    if (rc < 2) return;  // no match, an error, or no group 1
    // Offsets come in pairs: 0 and 1 bound the whole match, 2 and 3 bound group 1. The visitor
    // gets a view into the text, not a copy.
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[2] != PCRE2_UNSET && !visit(text.substr(ov[2], ov[3] - ov[2]))) return;
    // Continue behind the match; an empty match moves one further, or the loop would find it again
    // forever.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
}

// Prefers a labelled figure to a bare one. A reply line "time=12.3 ms" followed by a summary
// ending in "time 0ms" yields 12.3 from the third pattern, because only its leftmost match is
// taken.
std::optional<double> find_latency(std::string_view text) {
  const auto& patterns = latency_patterns();
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<double> value;
    for_each_group(patterns[i].get(), text, [&](std::string_view group) {
      value = read_number(group);
      return false;  // only the leftmost match counts
    });
    if (value) return value;
  }
  // Without a labelled figure the last readable "ms" number in the text wins.
  std::optional<double> last;
  for_each_group(patterns[3].get(), text, [&](std::string_view group) {
    if (auto v = read_number(group)) last = v;
    return true;
  });
  return last;
}

// Rounds to whole milliseconds within the range of the result: 0.4 gives 0, 12.5 gives 13,
// infinity gives 4294967295. The negated comparison also sends NaN to 0.
std::uint32_t to_millis(double value) {
  double rounded = std::round(value);  // halves away from zero
  if (!(rounded > 0)) return 0;
  // Checked before the cast, since converting a double outside the target's range is undefined
  // behaviour.
  if (rounded >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters survive lowercasing, and the
// result does not depend on the locale.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

PingOutcome failure(std::string text, bool timeout) {
  return {.success = false, .ping = std::nullopt, .error = std::move(text), .timeout = timeout};
}

// Checks syntax only; no name is looked up. "node-1.example" passes, while "a..b", "-x" and "a_b"
// are refused.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // One trailing dot, as in a fully qualified name, is allowed. A lone "." becomes empty here and
  // fails on its empty label.
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    // The label just checked was the last one. Otherwise the next starts behind the dot, and two
    // dots in a row produce an empty label that is refused.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string ping_run_failure_text(std::string_view host) {
  return "测速：执行 ping 命令失败（" + std::string(host) + "）";
}

bool is_valid_ping_host(std::string_view host) {
  // The error_code overload reports a bad literal through ec instead of throwing; the host is then
  // tried as a name.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  return is_host_name(host);
}

PingCommand resolve_ping_exe(const std::string& host) {
  // The distribution's ping when it is where Debian puts it, else whatever PATH finds.
  std::error_code ec;
  std::string program = "ping";
  // With ec passed in, a file that is missing or cannot be examined counts as false rather than
  // throwing, and the bare name stays.
  if (std::filesystem::is_regular_file("/usr/bin/ping", ec)) program = "/usr/bin/ping";
  return {program, {"-c", "1", "-W", "3", "--", host}};
}

// Three results have to be told apart: an error when the child did not start, an empty optional
// inside a successful Result for a passed deadline, and a capture for a finished run, whatever its
// exit code.
Result<std::optional<PingCapture>> run_ping_process(const PingCommand& command,
                                                    const std::string& host,
                                                    std::chrono::milliseconds deadline) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  // The program name goes first, followed by its arguments; no shell is named here to interpret
  // the host.
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto out = platform::run_process(argv, deadline);
  if (!out) {
    return fail(Error("无法启动 " + command.program).context(ping_run_failure_text(host)));
  }
  if (out->timed_out) return std::optional<PingCapture>();
  PingCapture capture;
  capture.out = std::move(out->out);
  // A negative code becomes the largest unsigned value, so it stays non-zero and parse_ping_output
  // sees a failure.
  capture.exit_code = out->exit_code < 0 ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(out->exit_code);
  return std::optional<PingCapture>(std::move(capture));
}

// The host check comes first because the command already contains the host. The child's own wait
// of 3 s is shorter than the 5 s of kPingDeadline, so a silent host normally ends with ping's own
// loss report, and the deadline catches slower cases such as a stuck name lookup.
PingOutcome ping_with(const PingCommand& command, const std::string& host,
                      std::chrono::milliseconds deadline) {
  if (!is_valid_ping_host(host)) return failure(ping_run_failure_text(host), false);
  auto run = run_ping_process(command, host, deadline);
  if (!run) return failure(run.error().message(), false);
  if (!*run) return failure(std::string(kPingTimeoutText), true);
  return parse_ping_output(**run);
}

PingOutcome ping_host(const std::string& host) {
  return ping_with(resolve_ping_exe(host), host, kPingDeadline);
}

PingOutcome parse_ping_output(const PingCapture& capture) {
  std::string text = decode_utf8_lossy(capture.out);
  // The line break keeps the end of one stream and the start of the other from joining into a
  // phrase or a number.
  text += '\n';
  text += decode_utf8_lossy(capture.err);

  // The exit code alone does not decide: a run that ends with 0 still fails when its text holds a
  // failure phrase.
  bool failed = capture.exit_code != 0 || contains_any_phrase(text, kFailurePhrases);
  if (failed) {
    // Has to precede the time-out test, because an unreachable answer is usually followed by "100%
    // packet loss", which would match there.
    if (contains_any_phrase(text, kUnreachablePhrases)) {
      return failure(std::string(kPingUnreachableText), false);
    }
    if (contains_any_phrase(text, kTimeoutPhrases)) {
      return failure(std::string(kPingTimeoutText), true);
    }
    return failure(std::string(kPingUnreachableText), false);
  }
  if (auto value = find_latency(text)) {
    return {.success = true, .ping = to_millis(*value), .error = std::nullopt, .timeout = false};
  }
  // The run counts as answered although no number was found, so success and an error text are set
  // together.
  return {.success = true,
          .ping = std::nullopt,
          .error = std::string(kPingNoLatencyText),
          .timeout = false};
}

// Both sides are lowercased, so phrases may be written in either case. An empty list gives false.
bool contains_any_phrase(std::string_view text, std::span<const std::string_view> phrases) {
  std::string lowered = ascii_lowercase(text);
  for (auto phrase : phrases) {
    if (lowered.find(ascii_lowercase(phrase)) != std::string::npos) return true;
  }
  return false;
}

// Copies valid sequences unchanged and replaces broken ones. E2 82 41 becomes one U+FFFD and "A":
// 82 is a valid second byte, 41 is not a valid third, so two bytes are replaced and reading
// resumes at 41.
std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The narrowed limits below reject overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, or a lead byte that no valid sequence starts with, is replaced on
    // its own.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence is replaced by one U+FFFD as a whole.
    std::size_t j = 1;
    // Also stops at the end of the input, so a character cut off there gives one replacement.
    for (; j < len && i + j < n; ++j) {
      auto c = static_cast<unsigned char>(bytes[i + j]);
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // j is at least 1, so the loop advances even when the second byte was already wrong.
    i += j;
  }
  return out;
}

PingResult to_ping_result(const PingOutcome& outcome) {
  return {.success = outcome.success,
          .ping = outcome.ping,
          .error = outcome.error,
          .timeout = outcome.timeout};
}

// A failed ping is still a successful Result; the caller has to read success and error inside it.
Result<PingResult> ping_server(std::string server_ip) {
  return to_ping_result(ping_host(server_ip));
}

}  // namespace zul
