// Hardware facts for the machine code: the processor packages and the mainboard, each as a block
// of lower-case keys, in the roles of the processor and mainboard inventory queries:
//   processor block: "name", "numberoflogicalprocessors", "numberofcores" (one per package)
//   mainboard block: "manufacturer", "product", "serialnumber" (at most one; no "model", which
//                    the firmware tables do not carry, so the product stands in for it; the
//                    serial's role is taken by the machine id, which every user can read)
// Read from /proc/cpuinfo, /sys/class/dmi/id/{board_vendor,board_name} and /etc/machine-id
// (else /var/lib/dbus/machine-id); ZUL_HARDWARE_ROOT=DIR moves all of them under DIR.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zul::platform {

// Keys are unique within a block; a later line with the same key replaces the earlier value.
using HardwareBlock = std::map<std::string, std::string>;

// "/" or the value of ZUL_HARDWARE_ROOT.
std::filesystem::path hardware_root();

// Processor blocks; `error` is set (and nothing returned) when the processor facts cannot be read.
std::vector<HardwareBlock> read_processor_blocks(const std::filesystem::path& root,
                                                 std::string* error);
// The mainboard block, or none when the firmware tables cannot be read at all.
std::vector<HardwareBlock> read_mainboard_blocks(const std::filesystem::path& root);

// "key : value" lines in blocks separated by blank lines: keys trimmed and lower-cased, values
// trimmed, split at the first colon, lines without a colon ignored, "\r\n" line ends accepted.
std::vector<HardwareBlock> parse_list_blocks(std::string_view text);
// One block per physical package of /proc/cpuinfo's per-processor entries.
std::vector<HardwareBlock> processor_blocks_from_cpuinfo(std::string_view text);

}  // namespace zul::platform
