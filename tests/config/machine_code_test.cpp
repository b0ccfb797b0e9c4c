// The machine code: name normalisation, counts, placeholders, the part filter, the list parser,
// and the fact files with their fallbacks in fake /proc and /sys trees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/hardware.h"
#include "src/app/assembly.h"
#include "src/config/machine_code.h"
#include "src/core/app_state.h"

namespace zul {
namespace {

namespace fs = std::filesystem;
using platform::HardwareBlock;

// Checks how the machine code is derived, from single text helpers up to whole runs over fake
// hardware trees. The first tests pass processor names, counts, placeholders and list blocks
// straight to the helpers. Later ones write fact files below a temporary root, let
// collect_machine_code read them and compare the result with the digest of the expected text or
// with the code of another tree. One of them repeats the computation in a child process under an
// unprivileged user id when the suite runs as root. The last test covers the task around the
// computation, which caches a success but not a failure.
TEST(MachineCode, CpuNameGivesVendorAndModel) {
  struct Case {
    const char* name;
    const char* vendor;
    const char* model;
  } cases[] = {
      {"Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz", "Intel", "Core\u2122 i7-9700K"},
      {"AMD Ryzen 7 5800X 8-Core Processor", "AMD", "Ryzen 7 5800X 8-Core Processor"},
      {"Virtual CPU 2.0", "Virtual 2.0", "2.0"},
      {"generic cpu X", "generic cpu X", "cpu X"},  // only upper-case "CPU" goes
      {"QEMU Virtual CPU version 2.5+", "QEMU", "Virtual version 2.5+"},
      {"Apple M1 (C) (TM)", "Apple", "M1 \u00A9 \u2122"},
      {"  Solo   ", "Solo", ""},
      {"", "", ""},
  };
  // The model is what follows the first word: "Virtual CPU 2.0" is normalised to "Virtual 2.0" and
  // gives "2.0". The vendor is not always that first word: here it is the whole normalised text,
  // while the Intel, AMD, QEMU and Apple names give one word.
  for (const auto& c : cases) {
    std::string n = normalize_cpu_name(c.name);
    EXPECT_EQ(cpu_vendor(n), c.vendor) << c.name;
    EXPECT_EQ(cpu_model(n), c.model) << c.name;
  }
}

TEST(MachineCode, CountsSumOverEveryBlock) {
  // Makes one block per value, each holding just the field to be summed.
  auto blocks = [](std::vector<std::string> values) {
    std::vector<HardwareBlock> out;
    for (auto& v : values) out.push_back({{"numberofcores", v}});
    return out;
  };
  struct Case {
    std::vector<std::string> values;
    std::uint32_t sum;
  } cases[] = {
      {{"+8"}, 8},         {{"8 "}, 8},        {{"eight"}, 0},
      {{"-8"}, 0},         {{""}, 0},          {{"+"}, 0},
      {{"4294967296"}, 0}, {{"16", "16"}, 32}, {{"4294967295", "1"}, 0},  // wraps
  };
  // Each value is parsed on its own and then added in 32 bits. A plus sign or a trailing space is
  // accepted, while text, a minus sign or 4294967296, one more than the type can hold, counts as
  // 0. 4294967295 plus 1 wraps to 0.
  for (const auto& c : cases)
    EXPECT_EQ(sum_cpu_count_field(blocks(c.values), "numberofcores"), c.sum);
  // A block without the field adds nothing to the sum.
  EXPECT_EQ(sum_cpu_count_field({{{"other", "3"}}}, "numberofcores"), 0u);
}

TEST(MachineCode, PlaceholdersAreCleaned) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"To be filled by O.E.M.", ""},
      {"Default string", ""},
      {"DEFAULT", ""},
      {" default ", ""},
      {"Defaults", "Defaults"},
      {"None", "None"},
      {"  ASUSTeK  ", "ASUSTeK"},
  };
  // "default" is matched as a whole value, ignoring case and outer spaces, so "Defaults" survives.
  // "None" is not a placeholder here.
  for (const auto& c : cases) EXPECT_EQ(normalize_hardware_value(c.in), c.out) << c.in;
}

// Parts are trimmed and compared whole, ignoring case: " UNDEFINED " goes, but "unknown device"
// stays. The order of the remaining parts is kept, which matters because the code is a digest of
// the joined text.
TEST(MachineCode, FilterKeepsInformativeParts) {
  EXPECT_EQ(filter_machine_code_parts({"Unknown", " UNDEFINED ", "  ", "unknown device", " x "}),
            (std::vector<std::string>{"unknown device", "x"}));
}

// The untidy text has CRLF line ends, extra blank lines, a line without a colon and no final
// newline, yet must give the same blocks. A line is split at its first colon, so "A: B" stays
// whole, and of two counts in different case the later one, 2, wins.
TEST(MachineCode, ListBlocksParseLikeCleanOutput) {
  const auto clean = platform::parse_list_blocks("Name : A: B\nCount : 2\n\nName : C\n");
  const auto messy = platform::parse_list_blocks(
      "\r\n\r\n  Name : A: B\r\nno colon here\r\nCount:1\r\nCOUNT : 2"
      "\r\n\r\n\r\n\r\nname: C");
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean, messy);
  EXPECT_EQ(clean[0].at("name"), "A: B");
  EXPECT_EQ(clean[0].at("count"), "2");
}

TEST(MachineCode, PartsOfTheReferenceComputer) {
  std::vector<HardwareBlock> cpu = {{{"name", "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz"},
                                     {"numberoflogicalprocessors", "8"},
                                     {"numberofcores", "8"}}};
  std::vector<HardwareBlock> board = {{{"manufacturer", "ASUSTeK COMPUTER INC."},
                                       {"model", "Default string"},
                                       {"product", "PRIME Z390-A"},
                                       {"serialnumber", "To be filled by O.E.M."}}};
  // The board's model and serial number are placeholders and drop out without leaving an empty
  // field between the bars.
  EXPECT_EQ(machine_code_text(machine_code_parts(cpu, board)),
            "Intel|Core\u2122 i7-9700K|8|8|ASUSTeK COMPUTER INC.|PRIME Z390-A");
  // Without any board block the four processor parts still make a text.
  EXPECT_EQ(machine_code_text(machine_code_parts(cpu, {})), "Intel|Core\u2122 i7-9700K|8|8");
  // "O.E.M." alone is a placeholder as well, which leaves only the manufacturer of the board.
  board[0]["product"] = "O.E.M.";
  EXPECT_EQ(machine_code_text(machine_code_parts(cpu, board)),
            "Intel|Core\u2122 i7-9700K|8|8|ASUSTeK COMPUTER INC.");
  // The digest of the text: SHA-256 in lower-case hexadecimal.
  EXPECT_EQ(machine_code_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A fake root with /proc/cpuinfo and /sys/class/dmi/id files.
class FakeTree {
 public:
  // The counter tells trees of one process apart, as tests hold several at once; the process id
  // does so between runs.
  FakeTree() {
    root_ = fs::temp_directory_path() /
            ("zul-hw-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
  }
  ~FakeTree() { fs::remove_all(root_); }
  // Creates the parent directories first, because ofstream does not. The stream closes at the end
  // of the statement, so the text is on file when the code under test reads it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  static inline std::atomic<int> counter_{0};
  fs::path root_;
};

// Builds one processor entry in the layout of /proc/cpuinfo. A null name or a negative number
// leaves its line out, which is how the tests describe systems that report less; the blank line
// ends the entry.
std::string cpu_entry(int processor, int physical, int core, const char* name, int cores) {
  std::string s = "processor\t: " + std::to_string(processor) + "\nvendor_id\t: GenuineIntel\n";
  if (name) s += std::string("model name\t: ") + name + "\n";
  if (physical >= 0) s += "physical id\t: " + std::to_string(physical) + "\n";
  if (core >= 0) s += "core id\t\t: " + std::to_string(core) + "\n";
  if (cores >= 0) s += "cpu cores\t: " + std::to_string(cores) + "\n";
  return s + "\n";
}

TEST(MachineCode, FactFilesAndTheirFallbacks) {
  const char* xeon = "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz";
  std::string two_sockets;
  // Processors 0 to 3 are in package 0 and 4 to 7 in package 1, with core ids 0, 0, 1, 1 in each.
  // Two packages of two cores make 4 cores for 8 logical processors, hence "8|4" in the expected
  // text.
  for (int p = 0; p < 8; ++p) two_sockets += cpu_entry(p, p / 4, (p % 4) / 2, xeon, 2);
  std::string no_topology;
  for (int p = 0; p < 3; ++p) no_topology += cpu_entry(p, -1, -1, "AMD EPYC 7B13", -1);
  std::string core_ids_only;
  // Core ids 0, 0, 1, 1 in one package and no "cpu cores" line: the 2 cores must come from
  // counting distinct ids.
  for (int p = 0; p < 4; ++p) core_ids_only += cpu_entry(p, 0, p / 2, "AMD EPYC 7B13", -1);
  // Two entries without a model name, then a block that is no processor and must not be counted:
  // the text starts with "2|2".
  const std::string arm = cpu_entry(0, -1, -1, nullptr, -1) + cpu_entry(1, -1, -1, nullptr, -1) +
                          "Hardware\t: BCM2835\nSerial\t\t: 00000000deadbeef\n";

  struct Case {
    const char* what;
    std::optional<std::string> cpuinfo;
    std::map<std::string, std::string> files;  // relative to the hardware root
    std::optional<std::string> text;           // none: the computation fails
  } cases[] = {
      {"two sockets, board with placeholders",
       two_sockets,
       {{"sys/class/dmi/id/board_vendor", "Supermicro\n"},
        {"sys/class/dmi/id/board_name", "X11DPi-N\n"},
        {"etc/machine-id", "To be filled by O.E.M.\n"}},
       "Intel|Xeon\u00AE Gold 6130|8|4|Supermicro|X11DPi-N"},
      {"no firmware tables", two_sockets, {}, "Intel|Xeon\u00AE Gold 6130|8|4"},
      {"machine id only",
       two_sockets,
       {{"etc/machine-id", "SN123\n"}},
       "Intel|Xeon\u00AE Gold 6130|8|4|SN123"},
      {"the dbus copy of the machine id",
       two_sockets,
       {{"var/lib/dbus/machine-id", "SN124\n"}},
       "Intel|Xeon\u00AE Gold 6130|8|4|SN124"},
      {"an empty machine id falls back to the dbus copy",
       two_sockets,
       {{"etc/machine-id", "\n"}, {"var/lib/dbus/machine-id", "SN124\n"}},
       "Intel|Xeon\u00AE Gold 6130|8|4|SN124"},
      // Readable by root only: taking it would give root and CAP_NET_ADMIN runs two codes.
      {"the firmware board serial is not read",
       two_sockets,
       {{"sys/class/dmi/id/board_serial", "SN123\n"}},
       "Intel|Xeon\u00AE Gold 6130|8|4"},
      {"no topology: one package, a core per processor", no_topology, {}, "AMD|EPYC 7B13|3|3"},
      {"core ids without a core count", core_ids_only, {}, "AMD|EPYC 7B13|4|2"},
      {"no processor name", arm, {{"sys/class/dmi/id/board_vendor", "Raspberry"}}, "2|2|Raspberry"},
      {"no processor entries", std::string("flags : fpu\n"), {}, std::nullopt},
      {"no cpuinfo", std::nullopt, {{"sys/class/dmi/id/board_vendor", "X"}}, std::nullopt},
  };
  // A new tree for each case keeps files of the previous one from being found as fallbacks. A case
  // without cpuinfo writes no such file at all.
  for (const auto& c : cases) {
    FakeTree tree;
    if (c.cpuinfo) tree.write("proc/cpuinfo", *c.cpuinfo);
    for (const auto& [file, value] : c.files) tree.write(file, value);
    auto code = collect_machine_code(tree.root());
    if (c.text) {
      ASSERT_TRUE(code) << c.what << ": " << code.error().chain();
      EXPECT_EQ(*code, machine_code_digest(*c.text)) << c.what;
    } else {
      ASSERT_FALSE(code) << c.what;
      // A missing file and a file without processor entries end in the same error.
      EXPECT_EQ(code.error().message(), "设备识别：无法读取 CPU 信息") << c.what;
    }
  }
}

// Both trees have the same processor, so the codes can differ only through the machine id in the
// second. The root is taken from the environment at each call, which lets two clients on one
// computer have codes of their own.
TEST(MachineCode, HardwareRootGivesEachClientItsOwnCode) {
  FakeTree a, b;
  a.write("proc/cpuinfo", cpu_entry(0, 0, 0, "Intel(R) Core(TM) i5", 1));
  b.write("proc/cpuinfo", cpu_entry(0, 0, 0, "Intel(R) Core(TM) i5", 1));
  b.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  ::setenv("ZUL_HARDWARE_ROOT", a.root().c_str(), 1);
  auto code_a = collect_machine_code();
  ::setenv("ZUL_HARDWARE_ROOT", b.root().c_str(), 1);
  auto code_b = collect_machine_code();
  ::unsetenv("ZUL_HARDWARE_ROOT");
  ASSERT_TRUE(code_a && code_b);
  EXPECT_NE(*code_a, *code_b);
  EXPECT_EQ(code_a->size(), 64u);
  EXPECT_EQ(code_a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Two computers of the same model, each seen once as root (the board serial readable) and once
// as a user with only CAP_NET_ADMIN (the serial unreadable): one code per computer in both modes.
TEST(MachineCode, OneCodePerComputerAsRootAndWithOnlyTheCapability) {
  // The processor and board names are the same for every tree; only the machine id and the board
  // serial vary.
  auto model = [](FakeTree& t, const char* machine_id, const char* serial) {
    t.write("proc/cpuinfo", cpu_entry(0, 0, 0, "Intel(R) Core(TM) i5", 1));
    t.write("sys/class/dmi/id/board_vendor", "LENOVO\n");
    t.write("sys/class/dmi/id/board_name", "20XW\n");
    t.write("sys/class/dmi/id/board_serial", serial);
    t.write("etc/machine-id", machine_id);
  };
  FakeTree one, two, one_without_serial;
  model(one, "11111111111111111111111111111111\n", "PF-ONE\n");
  model(two, "22222222222222222222222222222222\n", "PF-TWO\n");
  model(one_without_serial, "11111111111111111111111111111111\n", "PF-ONE\n");
  // The third tree is the first computer again with its serial gone, so equal codes show that the
  // serial has no influence.
  fs::remove(one_without_serial.root() / "sys/class/dmi/id/board_serial");
  // Mode 0400: the owner can still read the file, other unprivileged users cannot.
  fs::permissions(one.root() / "sys/class/dmi/id/board_serial", fs::perms::owner_read);

  auto as_root = collect_machine_code(one.root());
  auto other = collect_machine_code(two.root());
  auto no_serial = collect_machine_code(one_without_serial.root());
  ASSERT_TRUE(as_root && other && no_serial);
  EXPECT_NE(*as_root, *other);
  EXPECT_EQ(*as_root, *no_serial);

  // When the suite runs as root, compute the code once more as an unprivileged user, for whom the
  // 0400 board serial is unreadable just as /sys/class/dmi/id/board_serial is.
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the unprivileged run is not possible";
  // Opens the directories to other users, whatever the umask was, so that in the run below the
  // board serial is held back by its own mode and not by a closed directory.
  for (const auto& e : fs::recursive_directory_iterator(one.root())) {
    if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
  }
  // The recursive iterator visits what lies below the root but not the root itself.
  fs::permissions(one.root(), fs::perms(0755));
  // Every directory above must let other users pass too. Those are not the test's to change, so it
  // skips if one is closed.
  for (auto dir = one.root().parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if ((fs::status(dir).permissions() & fs::perms::others_exec) == fs::perms::none)
      GTEST_SKIP() << dir << " is closed to other users";
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child has to leave through _exit. Returning would run the FakeTree destructors, which
  // delete the trees the parent still uses, and would carry on with the test run a second time.
  if (pid == 0) {
    ::close(fds[0]);
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. Status 2 makes the parent's exit check fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto code = collect_machine_code(one.root());
    // An error goes through the same pipe as a code would, so the comparison in the parent prints
    // the reason.
    std::string out = code ? *code : "error: " + code.error().chain();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reads until end of file, which arrives only because the parent closed its own write end before
  // this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, *as_root);
}

// Reads the real root, so it needs a machine whose /proc/cpuinfo has at least one processor entry.
TEST(MachineCode, ThisMachineHasACode) {
  auto code = collect_machine_code("/");
  ASSERT_TRUE(code) << code.error().chain();
  EXPECT_EQ(code->size(), 64u);
  EXPECT_EQ(*code, *collect_machine_code("/"));  // stable within a run
}

class MachineCodeTask : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zul-mct-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto settings = SettingsStore::load(dir_ / "settings.json");
    ASSERT_TRUE(settings);
    // A new state starts with an empty machine-code cache, on which the run count in the test
    // depends.
    state_.emplace(app_state_new(*settings));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::optional<AppState> state_;
};

// The order matters: both failures come before the success, because once a code is cached the
// computations passed in are no longer called.
TEST_F(MachineCodeTask, ComputesOnceAndNeverCachesAFailure) {
  int runs = 0;
  auto failing = [&]() -> Result<std::string> {
    ++runs;
    return fail("设备识别：无法读取 CPU 信息");
  };
  auto throwing = [&]() -> Result<std::string> {
    ++runs;
    throw std::runtime_error("boom");
  };
  auto good = [&]() -> Result<std::string> {
    ++runs;
    return std::string(64, 'a');
  };
  auto r1 = machine_code_task_with(*state_, failing);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "设备识别：无法读取 CPU 信息");
  // An exception is caught and becomes an error with a message of the task's own, while an error
  // returned by the computation passes through unchanged.
  auto r2 = machine_code_task_with(*state_, throwing);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "设备识别：生成机器码任务失败");
  // Still empty after both kinds of failure, so the next call has to compute again.
  EXPECT_FALSE(state_->machine_code_cache->get());
  auto r3 = machine_code_task_with(*state_, good);
  auto r4 = machine_code_task_with(*state_, good);
  ASSERT_TRUE(r3 && r4);
  EXPECT_EQ(*r3, *r4);
  EXPECT_EQ(runs, 3);  // the fourth call took the cached copy
}

}  // namespace
}  // namespace zul
