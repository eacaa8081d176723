/*
 * Reads processor, memory, disk and network figures from a proc tree and statvfs, and turns them
 * into one snapshot. Source keeps the counters of the previous refresh; processor usage and moved
 * traffic are differences between two successive refreshes, so every refresh starts a new interval
 * for them. The collector separately keeps the counters and the time of the last collect, so the
 * per-second rates span collect to collect whatever refreshes come between.
 */
#include "observability/system_metrics.hpp"

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

namespace qelm {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives empty text, in which the parsers find no lines. Reading runs
// to the end of the stream because proc files don't report a useful size.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The views point into `text`, which must outlive them. A last line without a line feed is still
// returned.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// A run of blanks or tabs separates once, so the two blanks after "cpu" in /proc/stat yield no
// empty field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::uint64_t to_u64(std::string_view s) {
  // Stays 0 when the text has no leading digits or the number doesn't fit; parsing stops at the
  // first other character.
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Stops at 0 where unsigned subtraction would wrap to a huge number, as when a counter has gone
// backwards.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

double percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// /proc/mounts writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto digits = s.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // Octal digits weigh 64, 8 and 1: \040 is 4 * 8 = 32, a blank.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct CpuTimes {
  std::uint64_t busy = 0, total = 0;
};

// Rate of `moved` over `seconds`, truncated; saturates at the largest value.
std::uint64_t per_second(std::uint64_t moved, double seconds) {
  // Written this way to catch NaN along with zero and negative times.
  if (!(seconds > 0)) return 0;
  const double rate = static_cast<double>(moved) / seconds;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is capped before
  // the cast.
  if (rate >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

// The figures of the latest refresh and the counters the next one compares with. Each read
// replaces its own figures whole, so a core, disk or interface that has gone drops out.
struct QELMSystemMetricsCollector::Source {
  struct Disk {
    std::uint64_t total = 0, available = 0;
  };

  explicit Source(fs::path root) : proc(std::move(root)) {}

  fs::path proc;
  std::map<std::string, CpuTimes> cpu_times;  // previous refresh, by /proc/stat line name
  double total_usage = 0;
  std::vector<double> per_core_usage;
  std::uint64_t mem_total = 0, mem_available = 0, swap_total = 0, swap_free = 0;
  std::vector<Disk> disks;
  std::map<std::string, NetworkCounters> counters;  // lifetime, per interface
  std::map<std::string, NetworkCounters> moved;     // since the refresh before

  void refresh() {
    read_cpu();
    read_memory();
    read_disks();
    read_network();
  }

  void read_cpu() {
    std::map<std::string, CpuTimes> now;
    per_core_usage.clear();
    total_usage = 0;
    const std::string text = read_file(proc / "stat");
    for (auto line : split_lines(text)) {
      const auto f = split_fields(line);
      // Matches both the "cpu" line, which covers all cores, and the per-core lines such as
      // "cpu0".
      if (f.empty() || !f[0].starts_with("cpu")) continue;
      // user nice system idle iowait irq softirq steal (guest is in user).
      CpuTimes t;
      for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
        const std::uint64_t v = to_u64(f[i]);
        t.total += v;
        // Fields 4 and 5 are idle and iowait; they count towards the total but not as busy.
        if (i != 4 && i != 5) t.busy += v;
      }
      const std::string name(f[0]);
      const auto prev = cpu_times.find(name);
      // Usage is the busy share of the time since the previous refresh: busy 100 to 150 and total
      // 1000 to 1200 give 50 / 200 = 25%. A line not seen before has no interval and gives 0.
      const double usage = prev == cpu_times.end() ? 0.0
                                                   : percent(saturating_sub(t.busy, prev->second.busy),
                                                             saturating_sub(t.total, prev->second.total));
      if (name == "cpu")
        total_usage = usage;
      else
        per_core_usage.push_back(usage);
      now.emplace(name, t);
    }
    cpu_times = std::move(now);
  }

  void read_memory() {
    // Zeroed first so that a line missing from the file reads as 0, not as the previous refresh's
    // figure.
    mem_total = mem_available = swap_total = swap_free = 0;
    const std::string text = read_file(proc / "meminfo");
    for (auto line : split_lines(text)) {
      const auto f = split_fields(line);
      if (f.size() < 2) continue;
      const std::uint64_t bytes = to_u64(f[1]) * (f.size() > 2 && f[2] == "kB" ? 1024 : 1);
      if (f[0] == "MemTotal:")
        mem_total = bytes;
      else if (f[0] == "MemAvailable:")
        mem_available = bytes;
      else if (f[0] == "SwapTotal:")
        swap_total = bytes;
      else if (f[0] == "SwapFree:")
        swap_free = bytes;
    }
  }

  // File systems on block devices, one per device, in mount order.
  void read_disks() {
    disks.clear();
    std::set<std::string> seen;
    const std::string text = read_file(proc / "self" / "mounts");
    for (auto line : split_lines(text)) {
      const auto f = split_fields(line);
      // The set insertion comes last, so only device lines enter it; a second mount of the same
      // device is skipped.
      if (f.size() < 2 || !f[0].starts_with("/dev/") || !seen.emplace(f[0]).second) continue;
      struct statvfs st {};
      if (::statvfs(unescape_mount_path(f[1]).c_str(), &st) != 0) continue;
      // Counts are widened before multiplying by the fragment size. f_bavail is the space open to
      // unprivileged users, so it leaves out reserved blocks.
      disks.push_back(Disk{std::uint64_t{st.f_blocks} * st.f_frsize, std::uint64_t{st.f_bavail} * st.f_frsize});
    }
  }

  void read_network() {
    std::map<std::string, NetworkCounters> now;
    const std::string text = read_file(proc / "net" / "dev");
    for (auto line : split_lines(text)) {
      // Splitting at the colon works even when the first number follows it without a blank;
      // heading lines have no colon and are skipped.
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto name = split_fields(line.substr(0, colon));
      const auto f = split_fields(line.substr(colon + 1));
      if (name.size() != 1 || f.size() < 10) continue;
      // Eight receive columns precede the transmit ones, so bytes are fields 0 and 8 and packets 1
      // and 9.
      now.emplace(std::string(name[0]), NetworkCounters{to_u64(f[0]), to_u64(f[8]), to_u64(f[1]), to_u64(f[9])});
    }
    moved.clear();
    // Must run before `counters` is replaced, or every difference would be 0.
    for (const auto& [name, c] : now) moved.emplace(name, difference(c, counters, name));
    counters = std::move(now);
  }

  // What an interface moved since `before`; a counter that went backwards
  // (or an interface that was not there) moved nothing.
  static NetworkCounters difference(const NetworkCounters& c, const std::map<std::string, NetworkCounters>& before,
                                    const std::string& name) {
    const auto it = before.find(name);
    if (it == before.end()) return {};
    const auto& b = it->second;
    return {saturating_sub(c.rx_bytes, b.rx_bytes), saturating_sub(c.tx_bytes, b.tx_bytes),
            saturating_sub(c.rx_packets, b.rx_packets), saturating_sub(c.tx_packets, b.tx_packets)};
  }
};

QELMSystemMetricsCollector::QELMSystemMetricsCollector(fs::path proc_root, std::shared_ptr<const QELMClock> clock)
    : source_(std::make_unique<Source>(std::move(proc_root))), clock_(std::move(clock)) {
  // The first refresh has nothing to compare with; the second gives the differences a starting
  // point.
  source_->refresh();
  source_->refresh();
  last_collect_counters_ = source_->counters;
  last_collect_time_ = clock_->steady_now();
}

// The destructor and moves are defined here because destroying the owned Source needs its complete
// type.
QELMSystemMetricsCollector::~QELMSystemMetricsCollector() = default;
QELMSystemMetricsCollector::QELMSystemMetricsCollector(QELMSystemMetricsCollector&&) noexcept = default;
QELMSystemMetricsCollector& QELMSystemMetricsCollector::operator=(QELMSystemMetricsCollector&&) noexcept = default;

// Starts a new interval for processor usage and moved traffic, but leaves the baseline of the
// per-second rates alone.
void QELMSystemMetricsCollector::refresh() { source_->refresh(); }

QELMSystemMetrics QELMSystemMetricsCollector::collect() {
  Source& s = *source_;
  s.refresh();
  QELMSystemMetrics m;

  m.cpu.total_usage_percent = s.total_usage;
  m.cpu.per_core_usage = s.per_core_usage;

  // Only the first file system in mount order is reported; with none, the disk figures keep their
  // initial values.
  if (!s.disks.empty()) {
    const auto& d = s.disks.front();
    m.disk.total_bytes = d.total;
    m.disk.free_bytes = d.available;
    // Total minus available, so reserved blocks count as used.
    m.disk.used_bytes = saturating_sub(d.total, d.available);
    m.disk.usage_percent = percent(m.disk.used_bytes, m.disk.total_bytes);
  }

  m.memory.total_bytes = s.mem_total;
  m.memory.free_bytes = s.mem_available;
  m.memory.used_bytes = saturating_sub(s.mem_total, s.mem_available);
  m.memory.usage_percent = percent(m.memory.used_bytes, m.memory.total_bytes);
  m.memory.swap_total_bytes = s.swap_total;
  m.memory.swap_used_bytes = saturating_sub(s.swap_total, s.swap_free);
  m.memory.swap_free_bytes = saturating_sub(m.memory.swap_total_bytes, m.memory.swap_used_bytes);
  m.memory.swap_usage_percent = percent(m.memory.swap_used_bytes, m.memory.swap_total_bytes);

  // `totals` adds up what moved since the previous refresh, while `since_collect` covers the time
  // since the last collect. They differ when refresh() was called in between.
  NetworkCounters totals, since_collect;
  for (const auto& [name, c] : s.moved) {
    totals.rx_bytes += c.rx_bytes;
    totals.tx_bytes += c.tx_bytes;
    totals.rx_packets += c.rx_packets;
    totals.tx_packets += c.tx_packets;
    // at() finds each name because read_network fills `moved` and `counters` from the same map.
    const NetworkCounters d = Source::difference(s.counters.at(name), last_collect_counters_, name);
    since_collect.rx_bytes += d.rx_bytes;
    since_collect.tx_bytes += d.tx_bytes;
    since_collect.rx_packets += d.rx_packets;
    since_collect.tx_packets += d.tx_packets;
  }
  const auto now = clock_->steady_now();
  const double elapsed = std::chrono::duration<double>(now - last_collect_time_).count();
  // Time and counters move on together, after both were used; otherwise the next rate would divide
  // traffic by the wrong interval.
  last_collect_time_ = now;
  last_collect_counters_ = s.counters;

  auto& n = m.network;
  n.total_received_bytes = totals.rx_bytes;
  n.total_transmitted_bytes = totals.tx_bytes;
  n.total_received_packets = totals.rx_packets;
  n.total_transmitted_packets = totals.tx_packets;
  n.received_bytes_per_sec = per_second(since_collect.rx_bytes, elapsed);
  n.transmitted_bytes_per_sec = per_second(since_collect.tx_bytes, elapsed);
  n.received_packets_per_sec = per_second(since_collect.rx_packets, elapsed);
  n.transmitted_packets_per_sec = per_second(since_collect.tx_packets, elapsed);

  // The timestamp is wall-clock time, while the rates use the steady clock, which clock
  // adjustments don't disturb.
  m.timestamp = unix_millis(clock_->system_now());
  return m;
}

}  // namespace qelm
