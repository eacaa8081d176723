/*
 * Runs `wmic` and `nvidia-smi`, turns what they print into findings, and findings into devices.
 * probe_system takes the enabled steps one after another, gives a program's output to its parser
 * and passes the findings to the callback at once, so a later failing step does not take back what
 * was handed on. The parsers keep no state; they share output_lines, and those for the list format
 * also share list_value. SystemProbeSource collects the devices of a run locally and returns them
 * only when no step failed.
 */
#include "device/discovery/system_probe.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "core/number_text.hpp"
#include "core/utf8.hpp"
#include "device/discovery/process.hpp"

namespace qelm {
namespace {

// A double, so byte counts divide without truncation: 8589934592 / kGiB is 8.0.
constexpr double kGiB = 1073741824.0;

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space trimmed, the ASCII kind (nearly all of it) first.
std::string_view trim_space(std::string_view v) {
  while (!v.empty() && is_ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ascii_space(v.back())) v.remove_suffix(1);
  // A byte of 0x80 or more at either end belongs to a multi-byte UTF-8 character, which may be
  // white space too. The casts are needed because plain char may be signed.
  if (!v.empty() && (static_cast<unsigned char>(v.front()) >= 0x80 || static_cast<unsigned char>(v.back()) >= 0x80))
    return trim_unicode_space(v);
  return v;
}

// numbered("GPU", 2, "X") gives "GPU-2-X".
std::string numbered(std::string_view kind, std::uint64_t n, std::string_view name) {
  std::string out(kind);
  out += '-';
  out += std::to_string(n);
  out += '-';
  out += name;
  return out;
}

// One `wmic` query: `prefix` opens the error message when it fails. No shell sees `args`, so
// commas and "NetEnabled=true" need no quoting.
struct Step {
  Words prefix;
  std::vector<std::string> args;
};

const Step kCpuStep{"Failed to query CPU info: ",
                    {"cpu", "get", "Name,NumberOfCores,NumberOfLogicalProcessors", "/format:list"}};
const Step kMemoryStep{"Failed to query memory info: ", {"memorychip", "get", "Capacity,Speed", "/format:list"}};
const Step kDiskStep{"Failed to query disk info: ", {"diskdrive", "get", "Model,Size", "/format:list"}};
const Step kNicStep{"Failed to query network info: ",
                    {"nic", "where", "NetEnabled=true", "get", "Name,Speed", "/format:list"}};
// Without "noheader" the heading line, which has a comma too, would be taken for the first card by
// parse_gpu_csv.
const std::vector<std::string> kGpuArgs{"--query-gpu=name,memory.total", "--format=csv,noheader"};

}  // namespace

std::vector<std::string> output_lines(std::string_view bytes) {
  const std::string text = utf8_with_replacement(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::size_t stop = end;
    // One carriage return goes, and only before a line feed: "Size=5\r\r\n" leaves "Size=5\r",
    // whose rest list_value trims away.
    if (!last && stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, start, stop - start);
    // After a final line feed this is size(), after an unterminated last line size() + 1; both end
    // the loop without an empty line.
    start = end + 1;
  }
  return lines;
}

// The result is a view into `line`, so the line must outlive it. An empty value ("Name=") still
// counts as found.
std::optional<std::string_view> list_value(std::string_view line, std::string_view key) {
  // The length test comes first so that line[key.size()] exists; the "=" test keeps "Name" from
  // matching "NameX=1".
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') return std::nullopt;
  std::string_view value = line.substr(key.size() + 1);
  value = value.substr(0, value.find('='));
  return trim_space(value);
}

// Adds up all processors: two with 8 cores and 16 threads each give "CPU-16-cores-32-threads". A
// count that does not parse adds nothing, but without a "Name" line there is no finding.
std::optional<ProbeFinding> parse_cpu_list(std::string_view output) {
  std::uint64_t cores = 0, threads = 0, entries = 0;
  for (const auto& line : output_lines(output)) {
    if (list_value(line, "Name")) ++entries;
    if (auto v = list_value(line, "NumberOfCores"))
      if (auto n = parse_u64_text(*v)) cores += *n;
    if (auto v = list_value(line, "NumberOfLogicalProcessors"))
      if (auto n = parse_u64_text(*v)) threads += *n;
  }
  if (entries == 0) return std::nullopt;
  return ProbeFinding{"CPU-" + std::to_string(cores) + "-cores-" + std::to_string(threads) + "-threads",
                      QELMDeviceType::CPU, QELMDeviceCapabilities{}.with_compute_units(cores).with_memory_gb(0.0),
                      kCpuLocation};
}

std::vector<ProbeFinding> parse_gpu_csv(std::string_view output) {
  std::vector<ProbeFinding> out;
  std::uint64_t number = 0;
  for (const auto& line : output_lines(output)) {
    // Counted before the comma test, so a skipped line still uses up a number: a card on the third
    // line is GPU-3 whatever the second held.
    ++number;
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string_view name = trim_space(std::string_view(line).substr(0, comma));
    std::string_view second = std::string_view(line).substr(comma + 1);
    second = second.substr(0, second.find(','));
    std::string memory(trim_space(second));
    for (std::size_t at; (at = memory.find(" MiB")) != std::string::npos;) memory.erase(at, 4);
    // "24576 MiB" has become "24576" by now and gives 24.0. Text that is no number gives 0.0, and
    // the card is still reported.
    const double gb = parse_f64_text(memory).transform([](double mib) { return mib / 1024.0; }).value_or(0.0);
    out.push_back(ProbeFinding{numbered("GPU", number, name), QELMDeviceType::GPU,
                               QELMDeviceCapabilities{}.with_compute_units(1000).with_memory_gb(gb), kGpuLocation});
  }
  return out;
}

// Sums the modules: two of 8589934592 bytes give 16.0 and "Memory-16GB-total". Capacities that do
// not parse are left out, and if none parses there is no finding rather than one of 0 GB.
std::optional<ProbeFinding> parse_memory_list(std::string_view output) {
  double total = 0.0;
  std::uint64_t modules = 0;
  for (const auto& line : output_lines(output)) {
    auto v = list_value(line, "Capacity");
    if (!v) continue;
    if (auto bytes = parse_u64_text(*v)) {
      total += static_cast<double>(*bytes) / kGiB;
      ++modules;
    }
  }
  if (modules == 0) return std::nullopt;
  // Clamped because converting a double outside the range of uint32_t is undefined. Only the name
  // uses the rounded figure; the capability keeps the exact total.
  const double rounded = std::clamp(std::round(total), 0.0, 4294967295.0);
  return ProbeFinding{"Memory-" + std::to_string(static_cast<std::uint32_t>(rounded)) + "GB-total",
                      QELMDeviceType::Memory, QELMDeviceCapabilities{}.with_memory_gb(total).with_bandwidth_gbps(25.6),
                      kMemoryLocation};
}

std::vector<ProbeFinding> parse_disk_list(std::string_view output) {
  const auto lines = output_lines(output);
  std::vector<ProbeFinding> out;
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto model = list_value(lines[i], "Model");
    if (!model) continue;
    // Counted before the size is looked at, so a disk without a usable size leaves a gap and later
    // disks keep their numbers.
    ++number;
    if (i + 1 >= lines.size()) continue;
    // The size is looked for on the line right after the model and nowhere else; with anything
    // between them the disk is left out.
    auto size = list_value(lines[i + 1], "Size");
    auto bytes = size ? parse_u64_text(*size) : std::nullopt;
    if (!bytes) continue;
    out.push_back(ProbeFinding{
        numbered("Storage", number, *model), QELMDeviceType::Storage,
        QELMDeviceCapabilities{}.with_storage_gb(static_cast<double>(*bytes) / kGiB).with_bandwidth_gbps(6.0),
        kStorageLocation});
  }
  return out;
}

std::vector<ProbeFinding> parse_nic_list(std::string_view output) {
  const auto lines = output_lines(output);
  std::vector<ProbeFinding> out;
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto name = list_value(lines[i], "Name");
    if (!name) continue;
    ++number;
    // The adapter's own speed line: the search ends at the next adapter.
    for (std::size_t j = i + 1; j < lines.size() && !list_value(lines[j], "Name"); ++j) {
      auto speed = list_value(lines[j], "Speed");
      if (!speed) continue;
      // The first "Speed" line decides: if it does not parse, the adapter gives no finding but
      // keeps its number. Units are decimal here: 1000000000 bits/s gives 1.0.
      if (auto bits = parse_u64_text(*speed))
        out.push_back(ProbeFinding{numbered("Network", number, *name), QELMDeviceType::Network,
                                   QELMDeviceCapabilities{}.with_bandwidth_gbps(static_cast<double>(*bits) / 1e9),
                                   kNetworkLocation});
      break;
    }
  }
  return out;
}

QELMResult<void> probe_system(const QELMDeviceControlConfig& config, const std::function<void(ProbeFinding&&)>& found) {
  // Seconds become nanoseconds by a factor of 10^9, which would overflow above 9223372036 s;
  // longer timeouts are capped at the maximum instead.
  const std::chrono::nanoseconds timeout =
      config.discovery_timeout_secs > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000)
          ? std::chrono::nanoseconds::max()
          : std::chrono::seconds(config.discovery_timeout_secs);
  // The output of one `wmic` query; a wmic that cannot be started (not on
  // PATH included) fails the step with the operating system's text.
  auto query = [&](const Step& step) -> QELMResult<std::string> {
    ProgramRun run = run_program("wmic", step.args, timeout);
    if (!run.succeeded())
      return fail(QELMError::device_error(step.prefix + describe_run_failure(run, config.discovery_timeout_secs)));
    // The output is a member of `run`, so without the move it would be copied.
    return std::move(run.output);
  };
  auto each = [&](std::vector<ProbeFinding>&& findings) {
    for (auto& f : findings) found(std::move(f));
  };

  if (config.enable_cpu_discovery) {
    auto out = query(kCpuStep);
    if (!out) return fail(std::move(out.error()));
    // Output that holds no processor is not an error: the run goes on to the next step.
    if (auto cpu = parse_cpu_list(*out)) found(std::move(*cpu));
  }
  if (config.enable_gpu_discovery) {
    // Does not go through `query`, so a failure here returns no error and the memory, disk and
    // network steps still run.
    ProgramRun run = run_program("nvidia-smi", kGpuArgs, timeout);
    if (run.succeeded()) each(parse_gpu_csv(run.output));
  }
  if (config.enable_memory_discovery) {
    auto out = query(kMemoryStep);
    if (!out) return fail(std::move(out.error()));
    if (auto memory = parse_memory_list(*out)) found(std::move(*memory));
  }
  if (config.enable_storage_discovery) {
    auto out = query(kDiskStep);
    if (!out) return fail(std::move(out.error()));
    each(parse_disk_list(*out));
  }
  if (config.enable_network_discovery) {
    auto out = query(kNicStep);
    if (!out) return fail(std::move(out.error()));
    each(parse_nic_list(*out));
  }
  return {};
}

// The name and capabilities are moved out, so `finding` is spent afterwards; the location is a
// view and is copied into a string of the device's own.
QELMDevice device_from_finding(ProbeFinding&& finding, DeviceTime now) {
  QELMDevice device(std::move(finding.name), finding.type, now);
  device = std::move(device).with_capabilities(std::move(finding.capabilities));
  device.change_status(QELMDeviceStatus::Available);
  device.set_location(std::string(finding.location));
  return device;
}

SystemProbeSource::SystemProbeSource(std::shared_ptr<DeviceClock> clock, QELMDeviceControlConfig config)
    : clock_(std::move(clock)), config_(std::move(config)) {}

// Each device is stamped when its finding arrives, not once for the whole run. If a step fails,
// the devices gathered so far are dropped with the local vector.
QELMResult<std::vector<QELMDevice>> SystemProbeSource::gather() {
  std::vector<QELMDevice> devices;
  auto run = probe_system(
      config_, [&](ProbeFinding&& f) { devices.push_back(device_from_finding(std::move(f), clock_->now())); });
  if (!run) return fail(std::move(run.error()));
  return devices;
}

}  // namespace qelm
