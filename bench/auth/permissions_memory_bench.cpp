// Memory of the permission manager's merged grants: 100,000 users, each in
// a set of its own of one common role and 10-30 of 200 roles, each role 20
// of 150 permission ids. Prints the resident size after setup, after a first
// wave of checks (one per user, which merges every set's grant), and after
// each of three writes (a replacement of the common role) and the wave that
// follows it, with each wave's time.
//
//   build/rel/bench/auth/bench_permissions_memory [users]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "auth/permissions.hpp"

namespace {

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::mt19937 rng(57);
  qelm::QELMPermissionManager m;
  for (int r = 0; r < 200; ++r) {
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back("p:" + std::to_string(rng() % 150));
    (void)m.create_role(qelm::QELMRole::create("r" + std::to_string(r), "r", "", ids, false));
  }
  (void)m.create_role(qelm::QELMRole::create("common", "c", "", std::vector<std::string>{"c:0"}, false));
  std::vector<std::string> names;
  for (int u = 0; u < users; ++u) {
    names.push_back("user" + std::to_string(u));
    (void)m.assign_role_to_user(names.back(), "common");
    const int held = 10 + static_cast<int>(rng() % 21);
    for (int k = 0; k < held; ++k) (void)m.assign_role_to_user(names.back(), "r" + std::to_string(rng() % 200));
  }
  std::printf("users %d: after setup %.0f MB\n", users, rss_mb());
  auto wave = [&](const std::string& id) {
    const auto t0 = std::chrono::steady_clock::now();
    long held = 0;
    for (const std::string& u : names) held += *m.has_permission(u, id) ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return std::make_pair(s, held);
  };
  auto [first, held] = wave("c:0");
  std::printf("first wave: %.2f s, %ld held; %.0f MB\n", first, held, rss_mb());
  for (int w = 1; w <= 3; ++w) {
    const std::string id = "c:" + std::to_string(w);
    (void)m.create_role(qelm::QELMRole::create("common", "c", "", std::vector<std::string>{id}, false));
    auto [s, h] = wave(id);
    std::printf("write %d and wave: %.2f s, %ld held; %.0f MB\n", w, s, h, rss_mb());
  }
  return 0;
}
