/*
 * Tests the metrics collector in two settings. On the real machine the values are unknown, so
 * those tests check relations between figures and lower bounds from traffic they generate
 * themselves. Against a fake proc tree with a manual clock the inputs are known, so exact results
 * are compared. The collector reports differences between readings and takes its first reading
 * when constructed. The fake-tree tests therefore need an order: baseline files, collector,
 * changed files, clock advance, collect.
 */
#include "observability/system_metrics.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// Holds for whatever machine runs the test, because each figure is checked against others in the
// same snapshot. The percentages are recomputed with 100.0 first, so the arithmetic is done in
// double; an integer division of used by total would give 0.
void expect_relations(const QELMSystemMetrics& m) {
  EXPECT_GT(m.memory.total_bytes, 0u);
  EXPECT_LE(m.memory.free_bytes, m.memory.total_bytes);
  EXPECT_EQ(m.memory.used_bytes, m.memory.total_bytes - m.memory.free_bytes);
  EXPECT_DOUBLE_EQ(m.memory.usage_percent, 100.0 * m.memory.used_bytes / m.memory.total_bytes);
  EXPECT_EQ(m.memory.swap_free_bytes, m.memory.swap_total_bytes - m.memory.swap_used_bytes);
  EXPECT_GT(m.disk.total_bytes, 0u);
  EXPECT_EQ(m.disk.used_bytes, m.disk.total_bytes - m.disk.free_bytes);
  EXPECT_DOUBLE_EQ(m.disk.usage_percent, 100.0 * m.disk.used_bytes / m.disk.total_bytes);
  EXPECT_EQ(m.cpu.per_core_usage.size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(m.cpu.total_usage_percent, 0.0);
  EXPECT_LE(m.cpu.total_usage_percent, 100.0);
  for (double u : m.cpu.per_core_usage) {
    EXPECT_GE(u, 0.0);
    EXPECT_LE(u, 100.0);
  }
  // These counters are expected to stay zero even on a busy machine, so one sum per group is
  // enough.
  EXPECT_EQ(m.cpu.context_switches + m.cpu.interrupts, 0u);
  EXPECT_EQ(m.disk.read_bytes + m.disk.write_bytes + m.disk.read_count + m.disk.write_count, 0u);
}

std::uint64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SystemMetricsTest, ThisMachine) {
  QELMSystemMetricsCollector collector;
  // Together with the second reading below, this brackets the snapshot's wall-clock timestamp.
  // Both readings are cut to whole milliseconds, hence the inclusive comparisons.
  const auto before = now_millis();
  std::this_thread::sleep_for(20ms);  // something for the CPU figures to measure
  const auto m = collector.collect();
  expect_relations(m);
  EXPECT_GE(m.timestamp, before);
  EXPECT_LE(m.timestamp, now_millis());
}

// Sends `bytes` from one loopback socket to another.
void send_over_loopback(std::size_t bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The port was left at 0, so bind picked a free one. This writes the chosen port back into addr,
  // which the sender thread reads by reference, so it has to happen before the thread starts.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Sending needs its own thread: once the socket buffers are full, send blocks until the other
  // end reads. The socket is already listening, so connect can succeed before accept is reached.
  std::thread sender([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string chunk(64 * 1024, 'x');
      // send may take fewer bytes than offered, so progress follows its return value. The min
      // shortens the last chunk so that the total is exactly the requested count.
      for (std::size_t sent = 0; sent < bytes;) {
        const auto n = ::send(s, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(s);
  });
  const int conn = ::accept(listener, nullptr, nullptr);
  std::size_t received = 0;
  char buf[64 * 1024];
  while (conn >= 0) {
    const auto n = ::recv(conn, buf, sizeof buf, 0);
    // recv returns 0 once the sender has closed its socket and the data is drained, which is the
    // normal way out of this loop.
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  sender.join();
  ::close(conn);
  ::close(listener);
  EXPECT_EQ(received, bytes);
}

TEST(SystemMetricsTest, LoopbackTrafficMovesTheNetworkFigures) {
  constexpr std::size_t kBytes = 8 << 20;
  QELMSystemMetricsCollector collector;
  // Taken before the first collect, and the window ends after the second, so the window is at
  // least as long as the interval the collector measures. Bytes divided by window is therefore a
  // lower bound for the rate: 8,388,608 bytes in a 0.1 s window require at least 83,886,080 per
  // second.
  const auto start = std::chrono::steady_clock::now();
  (void)collector.collect();
  // On loopback the same bytes are both sent and received by this machine, so both directions must
  // grow by at least this amount.
  send_over_loopback(kBytes);
  const auto m = collector.collect();
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Other traffic may add to it, never take from it.
  EXPECT_GE(m.network.total_received_bytes, kBytes);
  EXPECT_GE(m.network.total_transmitted_bytes, kBytes);
  EXPECT_GE(static_cast<double>(m.network.received_bytes_per_sec), kBytes / window);
  EXPECT_GE(static_cast<double>(m.network.transmitted_bytes_per_sec), kBytes / window);
  // Catches a wrapped unsigned difference, which would come out near 2^64.
  EXPECT_LT(m.network.received_bytes_per_sec, 200ull << 30);  // below 200 GiB/s
  EXPECT_GT(m.network.received_packets_per_sec, 0u);
  EXPECT_GT(m.network.total_received_packets, 0u);
}

// A proc(5) tree of our own, with a manual clock.
class FakeProcTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root() / "net");
    std::filesystem::create_directories(root() / "self");
    std::filesystem::create_directories(mount_point);
    // CPU baseline: 200 busy and 800 idle ticks in total, split evenly over two cores.
    write("stat",
          "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0 0 0\n"
          "intr 1 2 3\nctxt 99\n");
    write("meminfo",
          "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n"
          "SwapTotal:           0 kB\nSwapFree:            0 kB\n");
    // The first block-device file system is the disk; the path has an escaped blank.
    std::string escaped = mount_point.string();
    // Blanks separate the fields of the mounts file, so one inside a path appears as an octal
    // escape. The collector has to decode it, or the directory would not be found.
    escaped.replace(escaped.find(' '), 1, "\\040");
    write("self/mounts", "tmpfs /tmp tmpfs rw 0 0\n/dev/fake0 " + escaped + " ext4 rw 0 0\n/dev/fake1 / ext4 rw 0 0\n");
    net(1000, 10, 2000, 20, 5000, 50, 6000, 60);
  }

  std::filesystem::path root() const { return dir.path() / "proc"; }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // collector reads it. Opening it again replaces the old content.
  void write(const std::string& name, const std::string& text) const { std::ofstream(root() / name) << text; }
  void net(std::uint64_t lo_rx, std::uint64_t lo_rxp, std::uint64_t lo_tx, std::uint64_t lo_txp, std::uint64_t eth_rx,
           std::uint64_t eth_rxp, std::uint64_t eth_tx, std::uint64_t eth_txp) const {
    // Each direction has eight columns, starting with bytes and packets. Six zeros fill the
    // remaining receive columns, which puts the transmit bytes ninth.
    const auto line = [](const char* name, auto rx, auto rxp, auto tx, auto txp) {
      return std::string(name) + ": " + std::to_string(rx) + " " + std::to_string(rxp) + " 0 0 0 0 0 0 " +
             std::to_string(tx) + " " + std::to_string(txp) + " 0 0 0 0 0 0\n";
    };
    write("net/dev",
          "Inter-|   Receive                            |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n" +
              line("lo", lo_rx, lo_rxp, lo_tx, lo_txp) + line("eth0", eth_rx, eth_rxp, eth_tx, eth_txp));
  }

  // Must stay ahead of mount_point, whose initializer uses it.
  test::TempDir dir;
  std::filesystem::path mount_point = dir.path() / "mount point";
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
};

TEST_F(FakeProcTest, FiguresFromTheFiles) {
  QELMSystemMetricsCollector collector(root(), clock);
  // Against the baseline, cpu0 goes from 100 to 150 busy and from 400 to 450 idle, so 50 of 100
  // new ticks are busy. cpu1 gains the same amounts in different columns. Figures since boot would
  // give 25 percent overall instead (300 of 1200).
  write("stat", "cpu  150 0 150 900 0 0 0 0 0 0\ncpu0 100 0 50 450 0 0 0 0 0 0\ncpu1 50 0 100 450 0 0 0 0 0 0\n");
  clock->advance(1234ms);
  const auto m = collector.collect();
  EXPECT_EQ(m.cpu.total_usage_percent, 50.0);  // busy +100 of +200
  EXPECT_EQ(m.cpu.per_core_usage, (std::vector<double>{50.0, 50.0}));
  // Free memory comes from MemAvailable, not MemFree: 250 kB * 1024 = 256,000 bytes. Used is
  // 1,024,000 - 256,000 = 768,000, or 75 percent.
  EXPECT_EQ(m.memory, (QELMMemoryMetrics{
                          .total_bytes = 1024000, .used_bytes = 768000, .free_bytes = 256000, .usage_percent = 75.0}));
  EXPECT_GT(m.disk.total_bytes, 0u);  // statvfs of the mount point
  EXPECT_EQ(m.disk.used_bytes, m.disk.total_bytes - m.disk.free_bytes);
  // net/dev has not changed since construction, so even the totals are zero: they count from the
  // previous reading, not from the file's absolute values.
  EXPECT_EQ(m.network, QELMNetworkMetrics{});
  EXPECT_EQ(m.timestamp % 1000, 234u);
}

TEST_F(FakeProcTest, RatesUseTheActualTimeAndNeverWrap) {
  QELMSystemMetricsCollector collector(root(), clock);
  struct Step {
    const char* what;
    std::array<std::uint64_t, 8> counters;  // lo rx rxp tx txp, eth0 rx rxp tx txp
    std::chrono::milliseconds advance;
    QELMNetworkMetrics want;
  };
  // The steps share one collector, and each is measured against the one before. In the first, eth0
  // receives 9000 - 5000 = 4000 bytes in 4 s, so 1000 per second. In the third, eth0 falls from
  // 9500 to 100 and adds nothing, while lo adds 100 bytes over 2 s, so 50 per second; its single
  // packet gives 0.5, cut to 0. With no time passed, totals still count but rates are 0.
  const Step steps[] = {
      {"4 s of traffic", {1000, 10, 2000, 20, 9000, 90, 6800, 68}, 4000ms, {4000, 800, 1000, 200, 40, 8, 10, 2}},
      {"half a second", {1000, 10, 2000, 20, 9500, 95, 6800, 68}, 500ms, {500, 0, 1000, 0, 5, 0, 10, 0}},
      {"eth0 counters reset", {1100, 11, 2000, 20, 100, 1, 10, 1}, 2000ms, {100, 0, 50, 0, 1, 0, 0, 0}},
      {"no time passed", {1200, 12, 2000, 20, 100, 1, 10, 1}, 0ms, {100, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto& c = s.counters;
    net(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    clock->advance(s.advance);
    EXPECT_EQ(collector.collect().network, s.want);
  }
}

TEST_F(FakeProcTest, RefreshStartsANewIntervalButRatesMeasureFromTheLastCollect) {
  QELMSystemMetricsCollector collector(root(), clock);
  net(1000, 10, 2000, 20, 7000, 70, 6000, 60);
  clock->advance(1s);
  // Moves the baseline for totals to 7000 bytes but leaves the one for rates at construction,
  // since nothing has been collected yet. The final reading of 8000 gives a total of 1000 and a
  // rate of (8000 - 5000) / 2 s = 1500.
  collector.refresh();
  net(1000, 10, 2000, 20, 8000, 80, 6000, 60);
  clock->advance(1s);
  const auto n = collector.collect().network;
  EXPECT_EQ(n.total_received_bytes, 1000u);    // since the refresh
  EXPECT_EQ(n.received_bytes_per_sec, 1500u);  // 3000 bytes over 2 s
  EXPECT_EQ(n.received_packets_per_sec, 15u);
}

TEST_F(FakeProcTest, NothingListedGivesZeros) {
  // Emptied before construction, so the baseline is empty too. The percentages must then be plain
  // zeros, not the NaN of 0 / 0, which would fail the equality checks.
  for (const char* name : {"stat", "meminfo", "self/mounts", "net/dev"}) write(name, "");
  QELMSystemMetricsCollector collector(root(), clock);
  clock->advance(1s);
  const auto m = collector.collect();
  EXPECT_EQ(m.cpu, QELMCPUMetrics{});
  EXPECT_EQ(m.memory, QELMMemoryMetrics{});
  EXPECT_EQ(m.disk, QELMDiskMetrics{});
  EXPECT_EQ(m.network, QELMNetworkMetrics{});
}

}  // namespace
}  // namespace qelm
