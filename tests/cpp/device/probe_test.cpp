// The system probe: the five parsers on text, the program runner, and whole
// runs against stand-in `wmic` and `nvidia-smi` scripts first on PATH.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "device/controller.hpp"
#include "device/discovery/process.hpp"
#include "device/discovery/system_probe.hpp"
#include "support/heap.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using T = QELMDeviceType;

// ---- parsers ------------------------------------------------------------------------------

// wmic ends its lines with "\r\r\n".
std::string wmic(std::initializer_list<const char*> lines) {
  // Blank lines open and close the text, and an empty entry in the list makes a blank line between
  // records. One "\r" is left on each line after output_lines has split it, so the parsers see the
  // same leftovers as with real output.
  std::string out = "\r\r\n";
  for (const char* l : lines) (out += l) += "\r\r\n";
  return out + "\r\r\n";
}

// output_lines splits at "\n", drops one "\r" before it, adds no empty line after a final "\n",
// and replaces a byte that is not valid UTF-8 with U+FFFD. list_value then takes the text after
// the key up to a second "=", and trims it, which also removes the "\r" that wmic's endings leave
// behind.
TEST(Parsers, Lines) {
  EXPECT_EQ(output_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(output_lines("a\r\r\n"), (std::vector<std::string>{"a\r"}));
  EXPECT_EQ(output_lines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(output_lines("x\xff"), (std::vector<std::string>{"x\xEF\xBF\xBD"}));
  // The value ends at the second "=", so "A=B" gives "A"; device names are cut the same way in the
  // disk and adapter tests.
  EXPECT_EQ(list_value("Model=A=B\r", "Model"), "A");
  EXPECT_EQ(list_value("Model= \tX \r", "Model"), "X");
  EXPECT_EQ(list_value("Model=\u00A0 X\u3000\r", "Model"), "X") << "Unicode white space";
  EXPECT_EQ(list_value("Model=\u00E9\r", "Model"), "\u00E9");
  EXPECT_FALSE(list_value("model=X", "Model"));
  // The key must be the whole text before "=", not just a prefix of it.
  EXPECT_FALSE(list_value("ModelX=1", "Model"));
}

// Counts are summed over processors: two with 8 cores and 16 threads give 16 and 32. A Name line
// is what makes a processor exist, so counts without one give nothing, while an empty Name with no
// counts still gives a device with zeros. Values that are not unsigned numbers, "abc" and "-4",
// are passed over, and "+2" is read as 2.
TEST(Parsers, Processors) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::uint64_t cores = 0;
  } cases[] = {
      {wmic({"Name=Intel(R) Core(TM) i7", "NumberOfCores=8", "NumberOfLogicalProcessors=16"}), "CPU-8-cores-16-threads",
       8},
      {wmic({"Name=A", "NumberOfCores=8", "NumberOfLogicalProcessors=16", "", "Name=B", "NumberOfCores=8",
             "NumberOfLogicalProcessors=16"}),
       "CPU-16-cores-32-threads", 16},
      {wmic({"NumberOfCores=8", "NumberOfLogicalProcessors=16"}), std::nullopt},
      {wmic({"Name="}), "CPU-0-cores-0-threads", 0},
      {wmic({"Name=X", "NumberOfCores=abc", "NumberOfCores=-4", "NumberOfCores=+2", "NumberOfLogicalProcessors=4"}),
       "CPU-2-cores-4-threads", 2},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = parse_cpu_list(c.text);
    ASSERT_EQ(f.has_value(), c.name.has_value()) << c.text;
    // Both sides are empty here, so there is nothing to look into.
    if (!f) continue;
    EXPECT_EQ(f->name, *c.name);
    EXPECT_EQ(f->type, T::CPU);
    EXPECT_EQ(f->capabilities.compute_units, c.cores);
    // Memory is set to 0 and not left unset; an empty optional would not equal 0.0.
    EXPECT_EQ(f->capabilities.memory_gb, 0.0);
    EXPECT_EQ(f->location, "System Hardware");
  }
}

// The number in a name is the line's position, counting lines that yield no card, so the card
// after the bad line is GPU-3. Memory is converted from MiB: 10240 / 1024 = 10.0. A figure that
// cannot be read gives 0 and keeps the card.
TEST(Parsers, GraphicsCards) {
  auto cards = parse_gpu_csv("NVIDIA GeForce RTX 3080, 10240 MiB\r\nno comma here\nTesla T4, [N/A]\n");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].name, "GPU-1-NVIDIA GeForce RTX 3080");
  EXPECT_EQ(cards[0].capabilities.memory_gb, 10.0);
  // The text holds only a name and a memory size, so this figure is a constant of the parser and
  // not a reading.
  EXPECT_EQ(cards[0].capabilities.compute_units, 1000u);
  EXPECT_EQ(cards[0].location, "NVIDIA GPU");
  EXPECT_EQ(cards[1].name, "GPU-3-Tesla T4") << "the line without a comma still counts";
  EXPECT_EQ(cards[1].capabilities.memory_gb, 0.0);
  EXPECT_TRUE(parse_gpu_csv("").empty());
}

// All modules become one device with the summed capacity: 2 x 8589934592 bytes / 2^30 = 16. The
// name carries the rounded figure and the capability the exact one, so 1610612736 bytes is "2GB"
// in the name and 1.5 in memory_gb. If no capacity can be read there is no device at all.
TEST(Parsers, Memory) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    double gb = 0;
  } cases[] = {
      {wmic({"Capacity=8589934592", "Speed=3200", "", "Capacity=8589934592", "Speed=3200"}), "Memory-16GB-total", 16},
      {wmic({"Capacity=1610612736"}), "Memory-2GB-total", 1.5},
      {wmic({"Capacity=", "Capacity=lots", "Speed=3200"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = parse_memory_list(c.text);
    ASSERT_EQ(f.has_value(), c.name.has_value()) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->name, *c.name);
    EXPECT_EQ(f->capabilities.memory_gb, c.gb);
    // The same bandwidth is expected for the text without a Speed line, so it does not come from
    // the reported speed.
    EXPECT_EQ(f->capabilities.bandwidth_gbps, 25.6);
    EXPECT_EQ(f->location, "System Memory");
  }
}

// A disk needs a model and its size. NoSize does not take the Size that follows the blank line,
// and Last has none, so neither becomes a device. Each model still uses up a number, which is why
// Y is 3. Sizes are divided by 2^30: 2147483648 gives 2.0.
TEST(Parsers, Disks) {
  auto disks = parse_disk_list(wmic(
      {"Model=X", "Size=2147483648", "", "Model=NoSize", "", "Size=1", "Model=Y=Z", "Size=1073741824", "Model=Last"}));
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].name, "Storage-1-X");
  EXPECT_EQ(disks[0].capabilities.storage_gb, 2.0);
  EXPECT_EQ(disks[0].capabilities.bandwidth_gbps, 6.0);
  EXPECT_EQ(disks[0].location, "System Storage");
  EXPECT_EQ(disks[1].name, "Storage-3-Y") << "the model without a size still counts";
  EXPECT_EQ(disks[1].capabilities.storage_gb, 1.0);
}

// An adapter takes the first Speed line after its Name, even across a blank line, and a Speed
// before any Name is ignored. If that first Speed is empty the adapter is dropped, and a later
// Speed does not revive it. Names without a speed still use up a number. Speeds are bits per
// second divided by 10^9, so 100000000 gives 0.1.
TEST(Parsers, NetworkAdapters) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, double>> found;
  } cases[] = {
      {wmic({"Name=Y", "Speed=1000000000"}), {{"Network-1-Y", 1.0}}},
      {wmic({"Speed=1000000000", "Name=Y", "", "Speed=100000000"}), {{"Network-1-Y", 0.1}}},
      {wmic({"Name=Y", "Speed="}), {}},
      {wmic({"Name=Y", "Speed=", "Speed=5"}), {}},
      {wmic({"Name=NoSpeed", "Name=Z", "Speed=2500000000"}), {{"Network-2-Z", 2.5}}},
      {wmic({"Name=A=B", "Speed=10"}), {{"Network-1-A", 1e-8}}},
  };
  for (const auto& c : cases) {
    auto nics = parse_nic_list(c.text);
    ASSERT_EQ(nics.size(), c.found.size()) << c.text;
    for (std::size_t i = 0; i < nics.size(); ++i) {
      EXPECT_EQ(nics[i].name, c.found[i].first);
      EXPECT_EQ(nics[i].capabilities.bandwidth_gbps, c.found[i].second);
      EXPECT_EQ(nics[i].location, "System Network");
    }
  }
}

// ---- stand-in programs ------------------------------------------------------------------------

void write_file(const std::filesystem::path& p, const std::string& text) {
  // Binary mode writes the "\r\r\n" endings byte for byte.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Gives each test its own directory, placed first on PATH, with one output file per query and
// scripts that print them. Each script also records its arguments, so tests can check what was
// asked as well as what was made of the answer. A test changes a data file, rewrites a script or
// removes one to set up its case.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // Copied before the setenv below, which may invalidate the pointer that getenv returned.
    old_path_ = old ? old : "";
    ::setenv("PATH", (dir().string() + ":" + old_path_).c_str(), 1);
    write_file(dir() / "cpu.txt",
               wmic({"Name=Intel(R) Core(TM) i7", "NumberOfCores=8", "NumberOfLogicalProcessors=16"}));
    // The data files are chosen so that every query yields exactly one device. Here two modules
    // are summed into one; below, Disk B has an unreadable size and Wi-Fi an empty speed, so both
    // are dropped.
    write_file(dir() / "memorychip.txt", wmic({"Capacity=8589934592", "Speed=3200", "", "Capacity=8589934592"}));
    write_file(dir() / "diskdrive.txt", wmic({"Model=Disk A", "Size=2147483648", "", "Model=Disk B", "Size=x"}));
    write_file(dir() / "nic.txt", wmic({"Name=Ethernet", "Speed=1000000000", "", "Name=Wi-Fi", "Speed="}));
    write_file(dir() / "gpu.txt", "NVIDIA GeForce RTX 3080, 10240 MiB\r\n");
    wmic_script("");
    // Writes one argument per line, then prints the prepared text. exec replaces the shell, so the
    // exit status the caller sees is that of cat.
    write_script(dir() / "nvidia-smi", "printf '%s\\n' \"$@\" > '" + dir().string() +
                                           "/nvidia-smi.args'\nexec /bin/cat '" + dir().string() + "/gpu.txt'\n");
  }
  // The environment belongs to the whole process, so without this later tests would go on
  // searching this test's directory.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  const std::filesystem::path& dir() const { return tmp_.path(); }
  // `before` runs first, with $1 the query's class.
  void wmic_script(const std::string& before) {
    // The argument record is named after the query's class, for example wmic-cpu.args, so the four
    // wmic queries of one run do not overwrite each other's records.
    const std::string d = dir().string();
    write_script(dir() / "wmic", "printf '%s\\n' \"$@\" > '" + d + "/wmic-'\"$1\".args\n" + before + "exec /bin/cat '" +
                                     d + "/'\"$1\".txt\n");
  }
  // Since each line is one argument, a comma list such as "Name,Speed" is seen to arrive as a
  // single argument.
  std::vector<std::string> args(const std::string& name) const {
    std::vector<std::string> out;
    std::stringstream s(read_file(dir() / (name + ".args")));
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }
  // Goes through the types in a fixed order, so the expected lists do not depend on how the
  // controller orders devices of different types.
  std::vector<std::string> names(const QELMDeviceController& c) const {
    std::vector<std::string> out;
    for (auto t : {T::CPU, T::GPU, T::Memory, T::Storage, T::Network})
      for (const auto& d : c.get_devices_by_type(t)) out.push_back(d.name() + " @ " + d.location().value_or(""));
    return out;
  }

  test::TempDir tmp_;
  std::string old_path_;
};

TEST_F(StandIns, FindsFiveKinds) {
  QELMDeviceController c;
  ASSERT_TRUE(c.discover_system_devices({}));
  EXPECT_EQ(names(c), (std::vector<std::string>{
                          "CPU-8-cores-16-threads @ System Hardware",
                          "GPU-1-NVIDIA GeForce RTX 3080 @ NVIDIA GPU",
                          "Memory-16GB-total @ System Memory",
                          "Storage-1-Disk A @ System Storage",
                          "Network-1-Ethernet @ System Network",
                      }));
  // A device found by the probe is ready for allocation at once, whereas one built by hand starts
  // as Unknown.
  for (const auto& d : c.get_all_devices()) EXPECT_EQ(d.status(), QELMDeviceStatus::Available);
  EXPECT_EQ(c.get_devices_by_type(T::Memory)[0].capabilities().memory_gb, 16.0);
  EXPECT_EQ(c.get_devices_by_type(T::Network)[0].capabilities().bandwidth_gbps, 1.0);
  EXPECT_EQ(args("wmic-cpu"),
            (std::vector<std::string>{"cpu", "get", "Name,NumberOfCores,NumberOfLogicalProcessors", "/format:list"}));
  EXPECT_EQ(args("wmic-memorychip"), (std::vector<std::string>{"memorychip", "get", "Capacity,Speed", "/format:list"}));
  EXPECT_EQ(args("wmic-diskdrive"), (std::vector<std::string>{"diskdrive", "get", "Model,Size", "/format:list"}));
  EXPECT_EQ(args("wmic-nic"),
            (std::vector<std::string>{"nic", "where", "NetEnabled=true", "get", "Name,Speed", "/format:list"}));
  EXPECT_EQ(args("nvidia-smi"), (std::vector<std::string>{"--query-gpu=name,memory.total", "--format=csv,noheader"}));
}

// A missing nvidia-smi skips its step; a missing wmic fails the run (it gave
// no devices and no error), and the refresh after its three attempts.
TEST_F(StandIns, MissingNvidiaSmiIsSkippedMissingWmicFails) {
  std::filesystem::remove(dir() / "nvidia-smi");
  QELMDeviceController c;
  ASSERT_TRUE(c.discover_system_devices({}));
  // The five kinds less the graphics card: the steps after the skipped one still ran.
  EXPECT_EQ(c.device_count(), 4u);
  EXPECT_TRUE(c.get_devices_by_type(T::GPU).empty());

  std::filesystem::remove(dir() / "wmic");
  QELMDeviceController empty;
  auto r = empty.discover_system_devices({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QELMErrorKind::DeviceError);
  EXPECT_EQ(r.error().message(), "Device error: Failed to query CPU info: No such file or directory");
  EXPECT_EQ(empty.device_count(), 0u);

  // With the CPU step off and nvidia-smi gone, the memory query is the first wmic call, so the
  // error names that step instead.
  QELMDeviceControlConfig no_cpu;
  no_cpu.enable_cpu_discovery = false;
  r = empty.discover_system_devices(no_cpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Device error: Failed to query memory info: No such file or directory");

  // Records the requested pauses instead of sleeping, so the retries take no real time and can be
  // counted.
  struct Clock final : DeviceClock {
    DeviceTime now() override { return DeviceTime(std::chrono::seconds(1'700'000'000)); }
    void pause(std::chrono::nanoseconds d) override { pauses.push_back(d); }
    std::vector<std::chrono::nanoseconds> pauses;
  };
  // Shared with the controller, so the test can still read the recorded pauses after the run.
  auto clock = std::make_shared<Clock>();
  QELMDeviceController refreshed(DeviceControllerOptions{clock, nullptr, nullptr});
  auto d = refreshed.discover_devices();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "Device error: Failed to query CPU info: No such file or directory");
  // Three attempts have two gaps between them; there is no pause after the last failure.
  EXPECT_EQ(clock->pauses, (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
  EXPECT_EQ(refreshed.device_count(), 0u);
}

// A second probe registered every device again beside the first.
TEST_F(StandIns, ProbeFindsRegisteredDevicesAgain) {
  QELMDeviceController c;
  ASSERT_TRUE(c.discover_system_devices({}));
  const auto first = c.get_all_devices();
  ASSERT_EQ(first.size(), 5u);
  const std::string cpu = c.get_devices_by_type(T::CPU).at(0).id();
  // Makes the processor Busy under a holder, the state that a second probe could wrongly reset.
  ASSERT_TRUE(c.allocate_device(cpu, "job-1"));
  // A device of the same name elsewhere is another device.
  c.register_device(QELMDevice("Storage-1-Disk A", T::Storage), "Shelf");
  // Doubles the disk's size to 4 GiB under the same name, so the second run has a changed
  // description to bring in.
  write_file(dir() / "diskdrive.txt", wmic({"Model=Disk A", "Size=4294967296"}));

  ASSERT_TRUE(c.discover_system_devices({}));
  // The five from the first run plus the one on the shelf.
  EXPECT_EQ(c.device_count(), 6u);
  const auto after = c.get_all_devices();
  for (const auto& before : first)
    EXPECT_NE(std::ranges::find(after, before.id(), &QELMDevice::id), after.end()) << before.name();
  const QELMDevice held = c.get_devices_by_type(T::CPU).at(0);
  EXPECT_EQ(held.id(), cpu);
  EXPECT_EQ(held.allocation_id(), "job-1") << "a device found again keeps its allocation";
  EXPECT_EQ(held.status(), QELMDeviceStatus::Busy);
  const auto disks = c.get_devices_by_type(T::Storage);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].location(), "System Storage");
  EXPECT_EQ(disks[0].capabilities().storage_gb, 4.0) << "the later finding's description";
  EXPECT_EQ(disks[1].location(), "Shelf");
  // The shelf device was registered without a storage figure and must not pick up the 4.0 of its
  // namesake.
  EXPECT_EQ(disks[1].capabilities().storage_gb, std::nullopt);
}

TEST_F(StandIns, FailingProgramsFailTheirStep) {
  // For the other classes the test is false and the script carries on to print its file, so only
  // the disk query fails.
  wmic_script("[ \"$1\" = diskdrive ] && exit 3\n");
  QELMDeviceController c;
  auto r = c.discover_system_devices({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Device error: Failed to query disk info: exited with status 3");
  // The steps run in the order CPU, graphics, memory, storage, network. The first three each
  // registered a device before the disk query stopped the run.
  EXPECT_EQ(c.device_count(), 3u) << "earlier steps stay registered";

  wmic_script("exit 3\n");
  write_script(dir() / "nvidia-smi", "exit 3\n");
  QELMDeviceController d;
  r = d.discover_system_devices({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Device error: Failed to query CPU info: exited with status 3");
  EXPECT_EQ(d.device_count(), 0u);

  QELMDeviceControlConfig only_gpu;
  only_gpu.enable_cpu_discovery = only_gpu.enable_memory_discovery = only_gpu.enable_storage_discovery =
      only_gpu.enable_network_discovery = false;
  ASSERT_TRUE(d.discover_system_devices(only_gpu)) << "a failing nvidia-smi is no graphics card";
  EXPECT_EQ(d.device_count(), 0u);

  ::chmod((dir() / "wmic").c_str(), 0644);
  // The program is present but no longer executable, and the message must say so instead of
  // reporting it as missing.
  r = d.discover_system_devices({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Device error: Failed to query CPU info: Permission denied");
}

// Two of the five steps are off, which leaves three devices. The absent argument records show that
// the programs were never started, not merely that their results were dropped.
TEST_F(StandIns, SwitchesChooseSteps) {
  QELMDeviceControlConfig config;
  config.enable_cpu_discovery = false;
  config.enable_network_discovery = false;
  QELMDeviceController c;
  ASSERT_TRUE(c.discover_system_devices(config));
  EXPECT_EQ(c.device_count(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "wmic-cpu.args"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "wmic-nic.args"));
}

// The script leaves a background child that inherits its standard output and sleeps for 30 s.
// Killing the shell alone does not close that pipe, so a runner that then waited for end of output
// would take the full 30 s.
TEST_F(StandIns, HangingProgramIsKilledAndReaped) {
  const std::string pid_file = (dir() / "pid").string();
  wmic_script("echo $$ > '" + pid_file + "'\n/bin/sleep 30 &\nwait\n");
  QELMDeviceControlConfig config;
  // Long enough for the script to write its pid however loaded the machine.
  config.discovery_timeout_secs = 5;
  QELMDeviceController c;
  // A steady clock, so a change of the system time cannot disturb the two bounds below.
  const auto start = std::chrono::steady_clock::now();
  auto r = c.discover_system_devices(config);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Device error: Failed to query CPU info: timed out after 5 s");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 20s);  // not the program's 30 s
  const pid_t pid = std::stoi(read_file(pid_file));
  // waitpid returns -1 because this process no longer has such a child. Signal 0 then only asks
  // whether the pid exists; a zombie would still answer, so ESRCH shows that nothing is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// 1 MiB is far more than a pipe normally holds. If the runner did not drain standard error while
// the program runs, the script would block in that write and never reach its output.
TEST_F(StandIns, LargeStandardErrorDoesNotStall) {
  wmic_script("/usr/bin/head -c 1048576 /dev/zero >&2\n");
  ProgramRun run = run_program("wmic", {"cpu"}, 20s);
  ASSERT_TRUE(run.succeeded()) << describe_run_failure(run, 20).view();
  EXPECT_EQ(run.error_bytes, 1048576u);
  // The bytes on standard error are counted apart and do not mix into the output.
  EXPECT_EQ(run.output, read_file(dir() / "cpu.txt"));
}

TEST(Runner, Outcomes) {
  EXPECT_EQ(run_program("qelm-no-such-program", {}, 5s).outcome, ProgramRun::Outcome::NotFound);
  ProgramRun signalled = run_program("/bin/sh", {"-c", "kill -9 $$"}, 5s);
  EXPECT_EQ(describe_run_failure(signalled, 5).view(), "killed by signal 9");
  // cat without arguments copies standard input, so it ends at once only if that input is at its
  // end; with an open one it would run into the 5 s limit.
  ProgramRun input = run_program("/bin/cat", {}, 5s);
  EXPECT_TRUE(input.succeeded());
  EXPECT_EQ(input.output, "") << "standard input is empty";
  // The "sh" after the script becomes $0, and printf repeats its format for each remaining
  // argument. A space, a dollar name and a semicolon would all come out differently if a shell had
  // read them on the way.
  ProgramRun spaces = run_program("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", ";"}, 5s);
  EXPECT_EQ(spaces.output, "a b|$HOME|;|") << "arguments pass unchanged, no shell in between";
}

// The probe tool's output is bounded: at the bound it is taken whole, past it
// the tool is killed and the run fails, costing the bound and no more (a tool
// writing 64 MiB costs what one writing 16 MiB does).
TEST(Runner, OutputPastTheBoundFailsTheRun) {
  const auto writing = [](std::size_t bytes) {
    // exec puts head in the shell's place, so the process the runner started is the one that
    // writes.
    return run_program("/bin/sh", {"-c", "exec /usr/bin/head -c " + std::to_string(bytes) + " /dev/zero"}, 60s);
  };
  const ProgramRun at = writing(kMaxProgramOutputBytes);
  ASSERT_TRUE(at.succeeded()) << describe_run_failure(at, 60).view();
  EXPECT_EQ(at.output.size(), kMaxProgramOutputBytes);
  // A single byte more changes the outcome, so the bound is inclusive. The message gives the
  // bound, 4194304, not the amount written.
  const ProgramRun past = writing(kMaxProgramOutputBytes + 1);
  EXPECT_EQ(past.outcome, ProgramRun::Outcome::TooLong);
  EXPECT_EQ(describe_run_failure(past, 60).view(), "wrote more than 4194304 bytes");

  // Peak memory can only be measured where the kernel offers this file for resetting the peak. The
  // checks above have already run by then, so a skip loses only the memory comparison.
  if (!std::ifstream("/proc/self/clear_refs")) GTEST_SKIP() << "no /proc/self/clear_refs";
  long growth[2] = {};
  // 16 MiB and 64 MiB are both past the 4 MiB bound, so both runs are cut off and should cost
  // about the same.
  const std::size_t sizes[2] = {std::size_t{16} << 20, std::size_t{64} << 20};
  for (int i = 0; i < 2; ++i) {
    growth[i] =
        test::peak_resident_growth_kib([&] { EXPECT_EQ(writing(sizes[i]).outcome, ProgramRun::Outcome::TooLong); });
  }
  // Growth is in KiB, so the allowance is 8192 KiB, or 8 MiB. Keeping everything that was written
  // would make the two runs differ by 48 MiB. The values are signed, so a second run that costs
  // less than the first also passes.
  EXPECT_LT(growth[1] - growth[0], 8 << 10) << growth[0] << " then " << growth[1] << " KiB";
}

}  // namespace
}  // namespace qelm
