// Eight threads changing and reading one permission manager at random; a
// watchdog ends the process if they do not finish (a deadlock).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/permissions.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// Roles are "admin", "user" and "g<n>": each g-id is created once and, once
// deleted, never comes back, so an id that lands in a user's set after its
// role's deletion stays there to be found.
constexpr long kRecent = 6;  // operations pick among the newest g-ids
const std::array<std::string, 5> kUsers = {"u1", "u2", "u3", "u4", ""};
const std::array<std::string, 5> kPermissions = {"p:1", "p:2", "read:profile", "*", "res:*"};

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the workers did not finish within %llds (deadlock?)\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string g_id(long n) { return "g" + std::to_string(n); }
bool is_system_id(const std::string& id) { return id == "admin" || id == "user"; }

// One worker's random operations until the deadline; counts the failures of
// rules that must hold whatever the other threads do.
void work(QELMPermissionManager& m, unsigned seed, std::chrono::steady_clock::time_point deadline,
          std::atomic<long>& next_role, std::atomic<int>& broken, std::atomic<long>& ops) {
  std::mt19937 rng(seed);
  auto pick = [&](const auto& pool) -> const std::string& { return pool[rng() % pool.size()]; };
  auto pick_role = [&]() -> std::string {
    if (rng() % 8 == 0) return rng() % 2 ? "admin" : "user";
    const long newest = next_role.load();
    return g_id(std::max(0L, newest - 1 - static_cast<long>(rng() % kRecent)));
  };
  long n = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 64; ++i, ++n) {
      const std::string role = pick_role();
      const std::string& user = pick(kUsers);
      switch (rng() % 10) {
        case 0: {
          std::vector<std::string> granted = {pick(kPermissions), pick(kPermissions)};
          const std::string id = is_system_id(role) ? role : g_id(next_role++);
          auto r = m.create_role(QELMRole::create(id, "n", "d", granted, false));
          if (is_system_id(id) == r.has_value()) ++broken;
          break;
        }
        case 1:
          if (*m.delete_role(role) && is_system_id(role)) ++broken;
          break;
        case 2:
        case 3:
          (void)m.assign_role_to_user(user, role);
          break;
        case 4:
          (void)m.remove_role_from_user(user, role);
          break;
        case 5:
          (void)m.has_permission(user, pick(kPermissions));
          break;
        case 6: {
          std::vector<std::string> ids = {pick(kPermissions), pick(kPermissions)};
          (void)m.has_any_permission(user, ids);
          (void)m.has_all_permissions(user, ids);
          break;
        }
        case 7: {
          const std::vector<QELMRole> roles = *m.get_user_roles(user);
          for (const QELMRole& r : roles)
            if (r.name != (is_system_id(r.id) ? r.name : "n")) ++broken;
          (void)m.get_user_permissions(user);
          break;
        }
        case 8:
          if (rng() % 2)
            (void)m.create_permission(QELMPermission::create(std::nullopt, "n", "d", role, user));
          else
            (void)m.delete_permission(role + ":" + user);
          break;
        default:
          if (m.list_roles()->size() < 2) ++broken;  // the system roles always stand
          (void)m.list_permissions();
      }
    }
  }
  ops += n;
}

TEST(PermissionManagerStress, EightThreadsNoDeadlockNoDanglingAssignment) {
  QELMPermissionManager m;
  std::atomic<long> next_role{0};
  std::atomic<int> broken{0};
  std::atomic<long> ops{0};
  {
    Watchdog watchdog(120s);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < 8; ++t)
      workers.emplace_back(work, std::ref(m), 1234 + t, deadline, std::ref(next_role), std::ref(broken), std::ref(ops));
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(ops.load(), 0);
  std::printf("operations: %ld, roles created: %ld\n", ops.load(), next_role.load());

  // No user holds an id that names no role: removing such an id finds nothing.
  long dangling = 0;
  for (long k = 0; k < next_role.load(); ++k) {
    if (*m.get_role(g_id(k))) continue;
    for (const std::string& user : kUsers) dangling += *m.remove_role_from_user(user, g_id(k));
  }
  EXPECT_EQ(dangling, 0) << "assignments of deleted roles";
  EXPECT_TRUE(*m.get_role("admin") && *m.get_role("user"));
}

// Checks of a user with many roles (answered from their merged grant) race
// with replacements of one of them, which make the next check merge again.
TEST(PermissionManagerStress, ChecksRaceWithReplacementsOfAHeldRole) {
  QELMPermissionManager m;
  for (int r = 0; r < 20; ++r) {
    const std::string id = "r" + std::to_string(r);
    const std::vector<std::string> granted{r == 0 ? "b" : "p:" + id};
    ASSERT_TRUE(m.create_role(QELMRole::create(id, "n", "d", granted, false)));
    ASSERT_TRUE(*m.assign_role_to_user("u", id));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::atomic<int> checking{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 7; ++t)
    readers.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!*m.has_permission("u", "p:r1") || *m.has_permission("u", "never")) ++broken;
        // r0 grants one of the two at a time; a list is answered from one state.
        const std::vector<std::string> both{"a", "b"};
        if (*m.has_all_permissions("u", both) || !*m.has_any_permission("u", both)) ++broken;
        if (++n == 1) checking.fetch_add(1);
      }
    });
  while (checking.load() < 7) std::this_thread::yield();  // every reader is checking
  for (int i = 0; i < 2000; ++i)
    EXPECT_TRUE(m.create_role(QELMRole::create("r0", "n", "d", std::vector<std::string>{i % 2 ? "a" : "b"}, false)));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_TRUE(*m.has_permission("u", "a"));  // the last replacement's
  EXPECT_FALSE(*m.has_permission("u", "b"));
}

}  // namespace
}  // namespace qelm
