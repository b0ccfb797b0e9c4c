// The machine code: 64 lower-case hexadecimal digits, the SHA-256 of this computer's hardware
// facts (processor vendor and model, logical processor and core counts, mainboard maker, model
// and serial) joined with "|". Computed once per run on the blocking pool and kept in AppState's
// machine_code_cache. The code is an identity; it is never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware.h"
#include "src/core/error.h"

namespace zul {

struct AppState;

// A mainboard value cleaned of firmware placeholders ("To be filled by O.E.M.", "Default string").
std::string normalize_hardware_value(std::string_view value);
// The unsigned 32-bit (wrapping) sum of a count over every block that carries it.
std::uint32_t sum_cpu_count_field(const std::vector<platform::HardwareBlock>& blocks,
                                  const std::string& key);
// The parts that carry information, trimmed, in order.
std::vector<std::string> filter_machine_code_parts(const std::vector<std::string>& parts);
// The processor name without clock rate, with trade-mark signs and without "CPU".
std::string normalize_cpu_name(std::string_view name);
std::string cpu_vendor(const std::string& normalized_name);
std::string cpu_model(const std::string& normalized_name);

// The seven parts in order (vendor, model, logical, cores, maker, board model, serial).
std::vector<std::string> machine_code_parts(const std::vector<platform::HardwareBlock>& processor,
                                            const std::vector<platform::HardwareBlock>& board);
// The digested text: the filtered parts joined with "|".
std::string machine_code_text(const std::vector<std::string>& parts);
std::string machine_code_digest(std::string_view text);

// Blocking: reads the hardware facts under root.
Result<std::string> collect_machine_code(const std::filesystem::path& root);
Result<std::string> collect_machine_code();

// The machine code of this run: the cached copy, or computed on the blocking pool and cached.
// A failed computation is not cached.
Result<std::string> machine_code_task(AppState& state);
// The same with the computation given (tests).
Result<std::string> machine_code_task_with(AppState& state,
                                           std::function<Result<std::string>()> compute);

}  // namespace zul
