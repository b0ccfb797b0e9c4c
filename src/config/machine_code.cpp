/*
 * Turns processor and mainboard facts into one hexadecimal digest. Raw blocks from the platform
 * layer pass through the normalizers into an ordered list of parts, which is filtered, joined and
 * hashed; machine_code_task_with() puts the cache and the blocking pool around that chain. The
 * digest depends on each byte of the joined text, so a change to a cleaning rule, the order of the
 * parts or the separator gives the same computer a different code.
 */
#include "src/config/machine_code.h"

#include <limits>
#include <memory>
#include <optional>

#include "src/config/crypto.h"
#include "src/config/json_text.h"
#include "src/core/app_state.h"
#include "src/core/runtime.h"

namespace zul {
namespace {

using platform::HardwareBlock;

// The search text must not be empty, or pos would never advance. Inserted text is not searched
// again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.append(sep);
    out.append(words[i]);
  }
  return out;
}

// Looks at the first block only, unlike the counts, which are summed over all blocks. A missing
// key and a missing block both give an empty text.
std::string value_or_empty(const std::vector<HardwareBlock>& blocks, const char* key) {
  if (blocks.empty()) return {};
  auto it = blocks.front().find(key);
  return it == blocks.front().end() ? std::string() : it->second;
}

// Digits with one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits, so the next multiplication by ten cannot
    // overflow the 64-bit total.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The first two placeholders match anywhere in the value, but "default" only as the whole of it,
// so "Default Board" is kept. Comparison ignores ASCII case, while the returned text keeps its
// own.
std::string normalize_hardware_value(std::string_view value) {
  std::string trimmed = json_text::trim_unicode(value);
  std::string lower = json_text::ascii_lower(trimmed);
  if (lower.find("o.e.m.") != std::string::npos ||
      lower.find("default string") != std::string::npos || lower == "default") {
    return {};
  }
  return trimmed;
}

// Two blocks with "8" each give 16. A block without the key, or with a value that is no valid
// number, adds nothing.
std::uint32_t sum_cpu_count_field(const std::vector<HardwareBlock>& blocks,
                                  const std::string& key) {
  std::uint32_t sum = 0;
  for (const auto& b : blocks) {
    auto it = b.find(key);
    if (it == b.end()) continue;
    if (auto v = parse_u32(json_text::trim_unicode(it->second))) sum += *v;  // wraps
  }
  return sum;
}

// A dropped part leaves no empty slot: "Intel", "", "8" later joins as "Intel|8". A count of "0"
// is not a placeholder and stays.
std::vector<std::string> filter_machine_code_parts(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    std::string t = json_text::trim_unicode(p);
    std::string lower = json_text::ascii_lower(t);
    if (t.empty() || lower == "undefined" || lower == "unknown") continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

// "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz" is cut at the "@", gets its signs replaced, loses
// "CPU" and ends as "Intel® Core™ i7-8700". Without an "@" the whole name is used. The
// replacements are case-sensitive.
std::string normalize_cpu_name(std::string_view name) {
  std::string s(name.substr(0, name.find('@')));
  s = json_text::trim_unicode(s);
  s = replace_all(s, "(R)", "\u00AE");
  s = replace_all(s, "(TM)", "\u2122");
  s = replace_all(s, "(C)", "\u00A9");
  s = replace_all(s, "CPU", "");
  // Splitting and joining again collapses the gaps that the removed "CPU" leaves.
  return join(json_text::split_unicode(s), " ");
}

// The first table entry found anywhere in the name wins. An unknown maker yields the whole name,
// so the part is empty only when the name is.
std::string cpu_vendor(const std::string& normalized_name) {
  const std::string lower = json_text::ascii_lower(normalized_name);
  static constexpr std::pair<const char*, const char*> kVendors[] = {{"intel", "Intel"},
                                                                     {"amd", "AMD"},
                                                                     {"apple", "Apple"},
                                                                     {"qemu", "QEMU"},
                                                                     {"vmware", "VMware"}};
  for (auto [word, vendor] : kVendors) {
    if (lower.find(word) != std::string::npos) return vendor;
  }
  return normalized_name;
}

// Drops the first word whatever it is: "Intel® Core™ i7-8700" gives "Core™ i7-8700". A single word
// gives an empty part, which the filter removes later.
std::string cpu_model(const std::string& normalized_name) {
  auto words = json_text::split_unicode(normalized_name);
  if (words.size() < 2) return {};
  words.erase(words.begin());
  return join(words, " ");
}

std::vector<std::string> machine_code_parts(const std::vector<HardwareBlock>& processor,
                                            const std::vector<HardwareBlock>& board) {
  const std::string name = normalize_cpu_name(value_or_empty(processor, "name"));
  std::string board_model = normalize_hardware_value(value_or_empty(board, "model"));
  // The product field stands in when the model is missing or merely a placeholder.
  if (board_model.empty()) board_model = normalize_hardware_value(value_or_empty(board, "product"));
  return {
      cpu_vendor(name),
      cpu_model(name),
      std::to_string(sum_cpu_count_field(processor, "numberoflogicalprocessors")),
      std::to_string(sum_cpu_count_field(processor, "numberofcores")),
      normalize_hardware_value(value_or_empty(board, "manufacturer")),
      board_model,
      normalize_hardware_value(value_or_empty(board, "serialnumber")),
  };
}

std::string machine_code_text(const std::vector<std::string>& parts) {
  return join(filter_machine_code_parts(parts), "|");
}

std::string machine_code_digest(std::string_view text) {
  auto d = crypto::sha256(text);
  return crypto::hex_lower(d.data(), d.size());
}

Result<std::string> collect_machine_code(const std::filesystem::path& root) {
  std::string error;
  auto processor = platform::read_processor_blocks(root, &error);
  if (!error.empty()) return fail(Error(error).context("设备识别：无法读取 CPU 信息"));
  // The mainboard facts are optional: without them the code rests on the processor alone.
  auto board = platform::read_mainboard_blocks(root);
  // A read can report no error and still find no processor; without this check the code would rest
  // on zero counts and the board alone.
  if (processor.empty()) return fail("设备识别：无法读取 CPU 信息");
  std::string text = machine_code_text(machine_code_parts(processor, board));
  std::string code = machine_code_digest(text);
  // The joined text holds the board serial in the clear and is no longer needed once hashed.
  crypto::wipe(text);
  return code;
}

Result<std::string> collect_machine_code() {
  return collect_machine_code(platform::hardware_root());
}

Result<std::string> machine_code_task(AppState& state) {
  return machine_code_task_with(state, [] { return collect_machine_code(); });
}

Result<std::string> machine_code_task_with(AppState& state,
                                           std::function<Result<std::string>()> compute) {
  if (auto cached = state.machine_code_cache->get()) return *cached;
  // The cache lock is never held while computing; two callers may both compute, and the last to
  // finish stores its (identical) copy.
  auto slot = std::make_shared<std::optional<Result<std::string>>>();
  // The closure shares ownership of the slot, so the storage outlives this call if it leaves
  // through the catch while the task still holds it.
  try {
    Runtime::get()
        .spawn_blocking([slot, compute = std::move(compute)] { slot->emplace(compute()); })
        .get();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("设备识别：生成机器码任务失败"));
  }
  // Guards the dereference below against a task that ended without filling the slot.
  if (!slot->has_value()) {
    return fail(
        Error("blocking task ended without a result").context("设备识别：生成机器码任务失败"));
  }
  auto result = std::move(**slot);
  if (!result) return result;
  state.machine_code_cache->set(*result);
  return result;
}

}  // namespace zul
