/*
 * Builds the processor and mainboard blocks from text files below a root folder. Processor text is
 * split into key and value blocks, one per logical processor, which are then grouped by physical
 * package and counted. Mainboard facts are read one file at a time, and those that cannot be read
 * are left out. Only the processor path reports an error, since without its file there is nothing
 * to return.
 */
#include "platform/hardware.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace zul::platform {
namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed,
// independent of the locale.
bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Only ASCII letters change; other bytes pass through as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Fact files are small; anything larger is not the file we expect.
constexpr std::size_t kMaxFactFile = 4 << 20;

// The output is assigned only after a complete read, so a failure leaves the caller's string
// untouched. A null error pointer means the caller does not need the reason.
bool read_file(const std::filesystem::path& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  std::string data;
  char buf[4096];
  // A short last read fails but still delivers bytes, hence the gcount test. A 5000-byte file
  // gives 4096 bytes, then 904 from a failed read, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checking inside the loop bounds memory to about one buffer above the limit, without relying
    // on a reported file size.
    if (data.size() > kMaxFactFile) {
      if (error) *error = path.string() + ": file too large";
      return false;
    }
  }
  if (in.bad()) {
    if (error) *error = path.string() + ": read failed";
    return false;
  }
  *out = std::move(data);
  return true;
}

// strtoul would accept leading spaces and a sign, so anything but digits is refused first; errno
// then catches overflow. On overflow the output has already been written, so callers must go by
// the return value.
bool parse_count(const std::string& s, unsigned long* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  *out = std::strtoul(s.c_str(), nullptr, 10);
  return errno == 0;
}

// The pointer refers into the block and is valid only while that entry exists.
const std::string* find(const HardwareBlock& b, const char* key) {
  auto it = b.find(key);
  return it == b.end() ? nullptr : &it->second;
}

}  // namespace

std::filesystem::path hardware_root() {
  // An empty variable counts as unset.
  if (const char* v = std::getenv("ZUL_HARDWARE_ROOT"); v && *v) return v;
  return "/";
}

std::vector<HardwareBlock> parse_list_blocks(std::string_view text) {
  std::vector<HardwareBlock> blocks;
  HardwareBlock current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string trimmed = trim(line);
    if (trimmed.empty()) {
      // Several blank lines in a row, or leading ones, produce no empty blocks.
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    // Splitting at the first colon keeps later ones in the value: "Model Name : A: B" is stored as
    // "model name" with "A: B".
    current[lower(trim(std::string_view(trimmed).substr(0, colon)))] =
        trim(std::string_view(trimmed).substr(colon + 1));
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

std::vector<HardwareBlock> processor_blocks_from_cpuinfo(std::string_view text) {
  struct Package {
    std::string id;
    std::string name;
    unsigned long logical = 0;
    std::string cpu_cores;
    std::set<std::string> core_ids;
  };
  std::vector<Package> packages;
  for (const auto& entry : parse_list_blocks(text)) {
    if (!find(entry, "processor")) continue;  // architecture trailers ("Hardware", "Serial")
    const std::string* pid = find(entry, "physical id");
    // Entries without a physical id all fall into one package, "0".
    std::string id = pid ? *pid : "0";
    auto it = std::find_if(packages.begin(), packages.end(),
                           [&](const Package& p) { return p.id == id; });
    // The name and the stated core count come from the package's first entry only; later entries
    // add to the processor count and the core ids.
    if (it == packages.end()) {
      packages.push_back(Package{id, {}, 0, {}, {}});
      it = packages.end() - 1;
      for (const char* key : {"model name", "cpu model", "cpu"}) {
        if (const std::string* v = find(entry, key)) {
          it->name = *v;
          break;
        }
      }
      if (const std::string* v = find(entry, "cpu cores")) it->cpu_cores = *v;
    }
    ++it->logical;
    if (const std::string* v = find(entry, "core id")) it->core_ids.insert(*v);
  }
  std::vector<HardwareBlock> blocks;
  for (const auto& p : packages) {
    HardwareBlock b;
    if (!p.name.empty()) b["name"] = p.name;
    b["numberoflogicalprocessors"] = std::to_string(p.logical);
    // The package's own core count, else its distinct core ids, else one core per processor.
    unsigned long cores = 0;
    // With no usable count, eight processors sharing core ids 0 to 3 give 4 cores, and without any
    // core ids they give 8.
    if (!parse_count(p.cpu_cores, &cores)) {
      cores = p.core_ids.empty() ? p.logical : p.core_ids.size();
    }
    b["numberofcores"] = std::to_string(cores);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::vector<HardwareBlock> read_processor_blocks(const std::filesystem::path& root,
                                                 std::string* error) {
  std::string text;
  if (!read_file(root / "proc/cpuinfo", &text, error)) return {};
  return processor_blocks_from_cpuinfo(text);
}

std::vector<HardwareBlock> read_mainboard_blocks(const std::filesystem::path& root) {
  const auto dir = root / "sys/class/dmi/id";
  HardwareBlock b;
  for (auto [file, key] :
       {std::pair{"board_vendor", "manufacturer"}, std::pair{"board_name", "product"}}) {
    std::string value;
    // A file that is readable but blank still sets its key, with an empty value.
    if (read_file(dir / file, &value, nullptr)) b[key] = trim(value);
  }
  // The firmware's board serial is readable by root only, so a run with just CAP_NET_ADMIN would
  // present another machine code. The system's machine id is readable by every user and still
  // tells apart two computers of the same model, so it takes the serial's role.
  for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    std::string value;
    // A blank first file counts as missing, so the second one is tried.
    if (read_file(root / file, &value, nullptr) && !trim(value).empty()) {
      b["serialnumber"] = trim(value);
      break;
    }
  }
  // One fact is enough for a block, even the machine id alone.
  if (b.empty()) return {};
  return {b};
}

}  // namespace zul::platform
