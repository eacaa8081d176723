// How long create_role waits for the permission manager's lock while seven
// threads check permissions without a pause: one replacement of a held role
// every millisecond for two seconds; the waits' median, 99th percentile and
// maximum, and the checks done meanwhile.
//
//   build/rel/bench/auth/bench_permissions_writer [seconds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth/permissions.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The main thread is the only writer and the only one to touch waits_us, so just stop and checks,
// which the readers share, are atomic.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  qelm::QELMPermissionManager m;
  auto ids = [](int role, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("res" + std::to_string(role) + ":" + std::to_string(i));
    return v;
  };
  for (int r = 0; r < 10; ++r)
    (void)m.create_role(qelm::QELMRole::create("r" + std::to_string(r), "r", "", ids(r, 10), false));
  // Each user gets two different roles: u8 holds r8 and r1. The replaced role r0 is thus held by
  // the users ending in 0 or 7, 200 of the 1,000.
  for (int u = 0; u < 1000; ++u) {
    (void)m.assign_role_to_user("u" + std::to_string(u), "r" + std::to_string(u % 10));
    (void)m.assign_role_to_user("u" + std::to_string(u), "r" + std::to_string((u + 3) % 10));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 7; ++t)
    readers.emplace_back([&, t] {
      unsigned x = 12345u + t;
      long n = 0;
      std::vector<std::string> users, perms;
      // The texts are built before the loop so that formatting stays out of the checks. Ids 10 and
      // 11 belong to no role, so refusals are measured as well.
      for (int i = 0; i < 64; ++i) {
        users.push_back("u" + std::to_string((i * 37 + t) % 1000));
        perms.push_back("res" + std::to_string(i % 10) + ":" + std::to_string(i % 12));
      }
      while (!stop.load(std::memory_order_relaxed)) {
        // A generator private to the thread avoids shared state; unsigned overflow wraps by
        // definition. The low bits of such a sequence repeat quickly, so the indices come from
        // higher ones.
        x = x * 1103515245u + 12345u;
        (void)m.has_permission(users[(x >> 8) % 64], perms[(x >> 16) % 64]);
        ++n;
      }
      // Added once per thread, so counting causes no contention during the run; the total is
      // complete only after the joins.
      checks += n;
    });
  std::this_thread::sleep_for(100ms);
  std::vector<double> waits_us;
  // The two sets share no id, so every replacement really changes what r0 grants.
  const auto a = ids(0, 10), b = ids(100, 10);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; Clock::now() < end; ++i) {
    // Built before the clock starts, which leaves only create_role in the measured time.
    auto role = qelm::QELMRole::create("r0", "r", "", i % 2 ? a : b, false);
    const auto t0 = Clock::now();
    (void)m.create_role(std::move(role));
    waits_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& r : readers) r.join();
  std::sort(waits_us.begin(), waits_us.end());
  auto at = [&](double q) {
    // Nearest rank without interpolation: of 1,500 waits, at(0.99) reads index 1485. The min keeps
    // q = 1 on the last element.
    return waits_us[std::min(waits_us.size() - 1, static_cast<std::size_t>(q * waits_us.size()))];
  };
  std::printf(
      "create_role under 7 checking threads: %zu calls, median %.1f us, p99 %.1f us, max %.1f us; %.1f M checks/s\n",
      waits_us.size(), at(0.5), at(0.99), waits_us.back(), checks.load() / seconds / 1e6);
}
