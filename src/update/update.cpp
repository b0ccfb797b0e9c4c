/*
 * Holds the transitions of the in-memory update state and the rule that ranks versions. A check
 * stores or withdraws the offer, begin_download hands out a copy of it as the target, and
 * finish_download records the package only if that offer still stands. The transition functions
 * take the bare state and rely on the caller holding its lock; the snapshot takes the lock itself.
 * Version comparison and the percentage depend on their arguments alone.
 */
#include "src/update/update.h"

// Must stand before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <memory>

namespace zul {

UpdateStatusSnapshot update_status_snapshot(const Locked<UpdateState>& state) {
  // All fields are copied under one lock, so the flag and the offer in the snapshot agree.
  return state.with([](const UpdateState& s) {
    return UpdateStatusSnapshot{s.available_update.has_value(), s.available_update,
                                s.install_outcome};
  });
}

void clear_downloaded_update(UpdateState& state) {
  state.downloaded_update.reset();
  state.downloaded_installer_path.reset();
  state.downloaded_installer_signature.reset();
}

void apply_check_outcome(UpdateState& state, const std::optional<UpdateInfo>& newer) {
  if (!newer) {
    // Withdrawing the offer also drops the package record, which must not outlast the offer it was
    // made for.
    state.available_update.reset();
    clear_downloaded_update(state);
    return;
  }
  // The same offer found again keeps a finished download installable.
  if (state.available_update != newer) clear_downloaded_update(state);
  state.available_update = newer;
}

Result<UpdateInfo> begin_download(UpdateState& state) {
  // Both refusals come before the first change, so a refused start leaves a running download and
  // its flag alone.
  if (state.download_in_progress) return fail("更新已在下载中");
  if (!state.available_update) return fail("没有可用的更新");
  state.download_in_progress = true;
  clear_downloaded_update(state);
  return *state.available_update;
}

bool finish_download(UpdateState& state, const UpdateInfo& target,
                     const std::optional<std::filesystem::path>& path,
                     const std::optional<std::string>& signature) {
  // The flag falls first, whatever the result, or a failed download would block every later one. A
  // check may have changed the offer meanwhile; the package is then not recorded.
  state.download_in_progress = false;
  if (!path || !signature || state.available_update != target) return false;
  state.downloaded_update = target;
  state.downloaded_installer_path = path;
  state.downloaded_installer_signature = signature;
  return true;
}

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// \d is any Unicode decimal digit (UCP); such a group still reads as 0 unless it is ASCII.
// DOLLAR_ENDONLY: a trailing line break must not match.
const pcre2_code* version_pattern() {
  // Compiled once, on first use, and kept for the life of the process. A failed compile leaves
  // null, which parse_version answers with 0.0.0.
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeFree>(pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(R"(^(\d+)\.(\d+)\.(\d+)(?:-([a-zA-Z]+)(?:\.(\d+))?)?$)"),
        PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset,
        nullptr));
  }();
  return code.get();
}

// An unsigned 32-bit decimal of ASCII digits; any other digit or an overflow gives 0.
std::uint32_t read_u32(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input: 4294967295
    // is kept, 4294967296 gives 0.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  ParsedVersion out;
  const pcre2_code* code = version_pattern();
  if (code == nullptr) return out;
  std::unique_ptr<pcre2_match_data, MatchFree> md(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) return out;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                       nullptr);
  // The count is the highest group set plus one: "1.2.3" gives 4, "1.2.3-beta" 5 and
  // "1.2.3-beta.2" 6. Groups 1 to 3 therefore have values below.
  if (rc < 4) return out;  // no match, or invalid UTF-8
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  auto group = [&](int i) -> std::optional<std::string_view> {
    if (i >= rc || ov[2 * i] == PCRE2_UNSET) return std::nullopt;
    return text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  };
  out.major = read_u32(*group(1));
  out.minor = read_u32(*group(2));
  out.patch = read_u32(*group(3));
  if (auto label = group(4)) {
    std::string lower(*label);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.label = std::move(lower);
  }
  if (auto number = group(5)) out.label_number = read_u32(*number);
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const ParsedVersion x = parse_version(a);
  const ParsedVersion y = parse_version(b);
  if (auto c = x.major <=> y.major; c != 0) return c;
  if (auto c = x.minor <=> y.minor; c != 0) return c;
  if (auto c = x.patch <=> y.patch; c != 0) return c;
  if (!x.label && !y.label) return x.label_number <=> y.label_number;
  if (!x.label) return std::strong_ordering::greater;  // a release ranks above its pre-release
  if (!y.label) return std::strong_ordering::less;
  if (*x.label == *y.label) return x.label_number <=> y.label_number;
  if (*x.label == "beta" && *y.label == "alpha") return std::strong_ordering::greater;
  if (*x.label == "alpha" && *y.label == "beta") return std::strong_ordering::less;
  return std::strong_ordering::equal;
}

int progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 0;
  // Dividing as doubles avoids integer truncation and overflow: 1 of 8 is 12.5 and gives 13. More
  // received than announced is held at 100 below.
  const double p = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  if (!(p > 0)) return 0;
  if (p > 100) return 100;
  return static_cast<int>(p);
}

}  // namespace zul
