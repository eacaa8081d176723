// Permission and role records and the permission manager's operations.
#include "auth/permissions.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "support/failing_allocation.hpp"
#include "support/heap.hpp"

namespace qelm {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}
std::vector<std::string> sorted(const PermissionIdSet& s) {
  return sorted(std::vector<std::string>(s.begin(), s.end()));
}
std::vector<std::string> role_ids(const std::vector<QELMRole>& roles) {
  std::vector<std::string> ids;
  for (const auto& r : roles) ids.push_back(r.id);
  return sorted(ids);
}

QELMRole role(std::string id, std::vector<std::string> permissions, bool is_system = false) {
  return QELMRole::create(std::move(id), "name", "description", permissions, is_system);
}

TEST(Records, DerivedIds) {
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {
      {"Content Editor", "content_editor"},
      {"  Two  Spaces", "__two__spaces"},
      {"Tab\there", "tab\there"},
      {"\xc3\x84rger", "\xc3\xa4rger"},                                          // Ä
      {"\xce\x9f\xce\xa3\xce\x9f\xce\xa3", "\xce\xbf\xcf\x83\xce\xbf\xcf\x82"},  // ΟΣΟΣ: final sigma
      {"\xce\xa3", "\xcf\x83"},                                                  // a lone Σ is no final
      {"I\xcc\x87", "i\xcc\x87"},  // root locale: no language's special rules
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QELMRole::create(std::nullopt, c.name, "", {}, false).id, c.id);
  }
  auto r = QELMRole::create(std::nullopt, "Content Editor", "d", std::vector<std::string>{"a", "b", "a"}, true);
  EXPECT_EQ(r.name, "Content Editor");  // the name itself stays
  EXPECT_EQ(sorted(r.permissions), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.is_system);
  EXPECT_EQ(QELMRole::create(std::string(), "Named", "", {}, false).id, "");  // an explicit empty id stays

  EXPECT_EQ(QELMPermission::create(std::nullopt, "n", "d", "users", "read").id, "users:read");
  EXPECT_EQ(QELMPermission::create(std::nullopt, "n", "d", "a:b", "c:").id, "a:b:c:");  // colons kept
  EXPECT_EQ(QELMPermission::create(std::nullopt, "n", "d", "", "").id, ":");
  EXPECT_EQ(QELMPermission::create(std::string(), "n", "d", "r", "a").id, "");
}

TEST(Manager, SeededSystemRoles) {
  QELMPermissionManager m;
  EXPECT_EQ(role_ids(*m.list_roles()), (std::vector<std::string>{"admin", "user"}));
  auto admin = **m.get_role("admin");
  EXPECT_EQ(admin.name, "Administrator");
  EXPECT_EQ(admin.description, "Full system access");
  EXPECT_EQ(sorted(admin.permissions), (std::vector<std::string>{"*"}));
  EXPECT_TRUE(admin.is_system);
  auto user = **m.get_role("user");
  EXPECT_EQ(user.name, "User");
  EXPECT_EQ(user.description, "Standard user access");
  EXPECT_EQ(sorted(user.permissions), (std::vector<std::string>{"read:own_data", "read:profile", "update:profile"}));
  EXPECT_TRUE(user.is_system);
  EXPECT_TRUE(m.list_permissions()->empty());
  for (const char* id : {"Admin", " admin", "admin ", ""}) EXPECT_FALSE(*m.get_role(id)) << id;
}

TEST(Manager, SystemRolesAreProtected) {
  QELMPermissionManager m;
  for (const char* id : {"admin", "user"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(*m.delete_role(id));
    auto replaced = m.create_role(role(id, {"x"}));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind(), QELMErrorKind::SecurityViolation);
    EXPECT_EQ(replaced.error().message(), std::string("Security violation: system role cannot be replaced: ") + id);
  }
  // A derived id reaches the same key.
  EXPECT_FALSE(m.create_role(QELMRole::create(std::nullopt, "Admin", "", std::vector<std::string>{}, false)));
  EXPECT_EQ(sorted((*m.get_role("admin"))->permissions), (std::vector<std::string>{"*"}));
  EXPECT_EQ(m.list_roles()->size(), 2u);

  // A caller's own system role is stored, then protected the same way.
  ASSERT_TRUE(m.create_role(role("auditor", {"read:logs"}, true)));
  EXPECT_FALSE(*m.delete_role("auditor"));
  EXPECT_FALSE(m.create_role(role("auditor", {})));
  EXPECT_EQ(sorted((*m.get_role("auditor"))->permissions), (std::vector<std::string>{"read:logs"}));
}

TEST(Manager, RoleReplaceAndDelete) {
  QELMPermissionManager m;
  ASSERT_TRUE(m.create_role(role("editor", {"a"})));
  ASSERT_TRUE(m.create_role(role("editor", {"b"})));
  EXPECT_EQ(m.list_roles()->size(), 3u);
  EXPECT_EQ(sorted((*m.get_role("editor"))->permissions), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(*m.delete_role("editor"));
  EXPECT_FALSE(*m.delete_role("editor"));
  EXPECT_FALSE(*m.get_role("editor"));
}

TEST(Manager, Catalogue) {
  QELMPermissionManager m;
  EXPECT_FALSE(*m.get_permission("read:profile"));  // the seeded roles' ids have no records
  ASSERT_TRUE(m.create_permission(QELMPermission::create(std::nullopt, "first", "d", "doc", "read")));
  ASSERT_TRUE(m.create_permission(QELMPermission::create(std::nullopt, "second", "d", "doc", "read")));
  ASSERT_EQ(m.list_permissions()->size(), 1u);
  EXPECT_EQ((*m.get_permission("doc:read"))->name, "second");
  for (const char* id : {"Doc:read", "doc:read ", "doc"}) EXPECT_FALSE(*m.get_permission(id)) << id;

  ASSERT_TRUE(m.create_permission(QELMPermission::create(std::string(), "empty", "d", "r", "a")));
  EXPECT_EQ((*m.get_permission(""))->name, "empty");
  EXPECT_TRUE(*m.delete_permission(""));
  EXPECT_FALSE(*m.delete_permission(""));
  EXPECT_FALSE(*m.delete_permission("never"));

  // Deleting the record revokes nothing.
  ASSERT_TRUE(m.create_role(role("reader", {"doc:read"})));
  ASSERT_TRUE(*m.assign_role_to_user("u", "reader"));
  EXPECT_TRUE(*m.delete_permission("doc:read"));
  EXPECT_TRUE(*m.has_permission("u", "doc:read"));
  // and creating one grants nothing.
  ASSERT_TRUE(m.create_permission(QELMPermission::create(std::nullopt, "w", "d", "doc", "write")));
  EXPECT_FALSE(*m.has_permission("u", "doc:write"));
}

TEST(Manager, Assignment) {
  QELMPermissionManager m;
  EXPECT_FALSE(*m.assign_role_to_user("u", "Admin"));  // unknown role: no entry
  EXPECT_TRUE(m.get_user_roles("u")->empty());
  EXPECT_FALSE(*m.remove_role_from_user("u", "Admin"));

  EXPECT_TRUE(*m.assign_role_to_user("u", "admin"));
  EXPECT_FALSE(*m.assign_role_to_user("u", "admin"));
  EXPECT_TRUE(*m.assign_role_to_user("u", "user"));
  EXPECT_EQ(role_ids(*m.get_user_roles("u")), (std::vector<std::string>{"admin", "user"}));
  EXPECT_EQ(sorted(*m.get_user_permissions("u")),
            (std::vector<std::string>{"*", "read:own_data", "read:profile", "update:profile"}));

  EXPECT_FALSE(*m.remove_role_from_user("u", "other"));  // not held: the others stay
  EXPECT_TRUE(*m.remove_role_from_user("u", "admin"));
  EXPECT_TRUE(*m.remove_role_from_user("u", "user"));  // the last one: the entry goes
  EXPECT_FALSE(*m.remove_role_from_user("u", "user"));
  EXPECT_TRUE(m.get_user_permissions("u")->empty());

  EXPECT_TRUE(*m.assign_role_to_user("", "user"));  // the empty user id is an id
  EXPECT_EQ(role_ids(*m.get_user_roles("")), (std::vector<std::string>{"user"}));
}

TEST(Manager, DeletedRoleLeavesEveryUser) {
  QELMPermissionManager m;
  ASSERT_TRUE(m.create_role(role("editor", {"doc:write", "read:profile"})));
  ASSERT_TRUE(m.create_role(role("empty", {})));
  for (const char* u : {"a", "b"}) ASSERT_TRUE(*m.assign_role_to_user(u, "editor"));
  ASSERT_TRUE(*m.assign_role_to_user("b", "user"));
  ASSERT_TRUE(*m.assign_role_to_user("b", "empty"));
  EXPECT_EQ(sorted(*m.get_user_permissions("b")),
            (std::vector<std::string>{"doc:write", "read:own_data", "read:profile", "update:profile"}));

  ASSERT_TRUE(*m.delete_role("editor"));
  EXPECT_TRUE(m.get_user_roles("a")->empty());
  EXPECT_EQ(role_ids(*m.get_user_roles("b")), (std::vector<std::string>{"empty", "user"}));
  EXPECT_FALSE(*m.has_permission("b", "doc:write"));
  // A new role of that id is not granted to the former holders.
  ASSERT_TRUE(m.create_role(role("editor", {"doc:write"})));
  EXPECT_FALSE(*m.has_permission("a", "doc:write"));
  // "a" keeps an emptied entry; removing anything clears it.
  EXPECT_FALSE(*m.remove_role_from_user("a", "editor"));
  EXPECT_TRUE(*m.assign_role_to_user("a", "editor"));
  EXPECT_TRUE(*m.has_permission("a", "doc:write"));
}

// What a user is granted follows every change of the user's roles and of a
// role the user holds; an id two roles list stays while either is held.
TEST(Checks, GrantsFollowChangesOfHeldRoles) {
  QELMPermissionManager m;
  ASSERT_TRUE(m.create_role(role("a", {"doc:read", "doc:write"})));
  ASSERT_TRUE(m.create_role(role("b", {"doc:read"})));
  for (const char* r : {"a", "b"}) ASSERT_TRUE(*m.assign_role_to_user("u", r));
  ASSERT_TRUE(*m.assign_role_to_user("v", "a"));

  ASSERT_TRUE(*m.remove_role_from_user("u", "a"));
  EXPECT_TRUE(*m.has_permission("u", "doc:read"));
  EXPECT_FALSE(*m.has_permission("u", "doc:write"));
  EXPECT_TRUE(*m.has_permission("v", "doc:write"));

  ASSERT_TRUE(m.create_role(role("b", {"*"})));  // replaced while held: now everything
  EXPECT_TRUE(*m.has_permission("u", "anything"));
  EXPECT_FALSE(*m.has_permission("v", "anything"));
  ASSERT_TRUE(m.create_role(role("b", {"doc:list"})));
  using List = std::vector<std::string>;
  EXPECT_FALSE(*m.has_any_permission("u", List{"anything", "doc:read"}));
  EXPECT_TRUE(*m.has_all_permissions("u", List{"doc:list"}));
  EXPECT_EQ(*m.get_user_permissions("u"), List{"doc:list"});

  ASSERT_TRUE(*m.assign_role_to_user("u", "a"));
  ASSERT_TRUE(*m.delete_role("b"));
  EXPECT_EQ(sorted(*m.get_user_permissions("u")), (List{"doc:read", "doc:write"}));
  EXPECT_FALSE(*m.has_permission("u", "doc:list"));

  // Many roles, each granting one id.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(m.create_role(role(id, {"p" + std::to_string(i)})));
    ASSERT_TRUE(*m.assign_role_to_user("w", id));
  }
  EXPECT_TRUE(*m.has_permission("w", "p999"));
  EXPECT_TRUE(*m.has_all_permissions("w", List{"p0", "p500", "p999"}));
  EXPECT_FALSE(*m.has_permission("w", "p1000"));
}

TEST(Checks, Table) {
  QELMPermissionManager m;
  ASSERT_TRUE(m.create_role(role("docs", {"res:*", "doc:read"})));
  ASSERT_TRUE(m.create_role(role("empty", {})));
  ASSERT_TRUE(m.create_role(role("gone", {"gone:read"})));
  ASSERT_TRUE(*m.assign_role_to_user("root", "admin"));
  ASSERT_TRUE(*m.assign_role_to_user("std", "user"));
  ASSERT_TRUE(*m.assign_role_to_user("docs", "empty"));
  ASSERT_TRUE(*m.assign_role_to_user("docs", "docs"));
  ASSERT_TRUE(*m.assign_role_to_user("docs", "gone"));
  ASSERT_TRUE(*m.delete_role("gone"));

  struct Case {
    const char* user;
    const char* permission;
    bool held;
  } cases[] = {
      {"root", "anything:at_all", true},
      {"root", "*", true},
      {"root", "", true},
      {"std", "read:profile", true},
      {"std", "Read:profile", false},
      {"std", "read:profile ", false},
      {"std", "read", false},
      {"std", "*", false},
      {"docs", "res:*", true},
      {"docs", "res:read", false},
      {"docs", "doc:read", true},
      {"docs", "gone:read", false},  // a deleted role grants nothing
      {"nobody", "*", false},
      {"nobody", "read:profile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.permission);
    EXPECT_EQ(*m.has_permission(c.user, c.permission), c.held);
    EXPECT_EQ(*m.user_has_permission(c.user, c.permission), c.held);
  }

  using List = std::vector<std::string>;
  for (const char* u : {"std", "nobody"}) {
    EXPECT_TRUE(*m.has_all_permissions(u, List{})) << u;
    EXPECT_FALSE(*m.has_any_permission(u, List{})) << u;
  }
  EXPECT_TRUE(*m.has_any_permission("std", List{"nope", "read:profile"}));
  EXPECT_FALSE(*m.has_all_permissions("std", List{"read:profile", "nope"}));
  EXPECT_TRUE(*m.has_all_permissions("std", List{"read:profile", "update:profile", "read:profile"}));
  EXPECT_FALSE(*m.has_any_permission("nobody", List{"*", "read:profile"}));
}

// Thousands of users and ids arrive and leave in a shuffled order, so that
// the lookup tables grow, wrap around and close the gaps that leavers make:
// after each step every user still holds exactly what its roles grant.
TEST(Checks, UsersAndIdsThatComeAndGoInAnyOrder) {
  constexpr int kRoles = 40, kUsers = 3000;
  // Ids of many lengths, the empty one, ones alike but for their last byte
  // or a NUL inside.
  auto id_of = [](int role, int k) {
    switch (k) {
      case 0:
        return role == 0 ? std::string() : "p" + std::to_string(role);
      case 1:
        return std::string("long:") + std::string(static_cast<std::size_t>(role), 'x') + "!";
      default:
        return std::string("n\0", 2) + std::to_string(role);
    }
  };
  QELMPermissionManager m;
  std::vector<int> listed(kRoles, 3);  // how many ids of each role its record lists
  auto make = [&](int r) {
    std::vector<std::string> ids;
    for (int k = 0; k < listed[r]; ++k) ids.push_back(id_of(r, k));
    ASSERT_TRUE(m.create_role(role("r" + std::to_string(r), ids)));
  };
  for (int r = 0; r < kRoles; ++r) make(r);
  std::vector<int> holds(kUsers);  // the role of user u, or -1
  for (int u = 0; u < kUsers; ++u) {
    holds[u] = u % kRoles;
    ASSERT_TRUE(*m.assign_role_to_user("user" + std::to_string(u), "r" + std::to_string(holds[u])));
  }
  auto check_all = [&](const char* step) {
    for (int u = 0; u < kUsers; ++u) {
      const std::string user = "user" + std::to_string(u);
      for (int r : {u % kRoles, (u + 1) % kRoles})
        for (int k = 0; k < 3; ++k) {
          const bool held = holds[u] == r && k < listed[r];
          ASSERT_EQ(*m.has_permission(user, id_of(r, k)), held) << step << " " << user << " r" << r << " id " << k;
        }
    }
  };
  check_all("filled");

  struct {  // a fixed sequence, the same in every run
    using result_type = std::uint32_t;
    std::uint64_t state = 7;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return UINT32_MAX; }
    result_type operator()() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<result_type>(state >> 32);
    }
  } random;
  std::vector<int> order(kUsers);
  std::iota(order.begin(), order.end(), 0);
  std::ranges::shuffle(order, random);
  for (int i = 0; i < kUsers / 2; ++i) {
    const int u = order[i];
    ASSERT_TRUE(*m.remove_role_from_user("user" + std::to_string(u), "r" + std::to_string(holds[u])));
    holds[u] = -1;
    if (i % 250 == 0) check_all("users leaving");
  }
  check_all("half left");

  // Roles list fewer ids, then their own again, in a shuffled order: ids are
  // given up and numbered anew.
  std::vector<int> roles(kRoles);
  std::iota(roles.begin(), roles.end(), 0);
  for (int pass = 0; pass < 3; ++pass) {
    std::ranges::shuffle(roles, random);
    for (int r : roles) {
      listed[r] = pass == 2 ? 3 : static_cast<int>(random() % 3);
      make(r);
    }
    check_all("ids replaced");
  }
  for (int i = kUsers / 2; i < kUsers; ++i) {
    const int u = order[i];
    ASSERT_TRUE(*m.remove_role_from_user("user" + std::to_string(u), "r" + std::to_string(holds[u])));
    holds[u] = -1;
  }
  check_all("all left");
  for (int u = 0; u < kUsers; u += 7) {
    holds[u] = (u + 1) % kRoles;
    ASSERT_TRUE(*m.assign_role_to_user("user" + std::to_string(u), "r" + std::to_string(holds[u])));
  }
  check_all("some back");
}

// A permission id that no role lists any more may be taken by a new id; the
// former holders of the first are not granted the second.
TEST(Checks, ReplacedIdsGrantNothingToTheirFormerHolders) {
  QELMPermissionManager m;
  ASSERT_TRUE(m.create_role(role("a", {"old:1", "old:2", "kept"})));
  ASSERT_TRUE(m.create_role(role("b", {"kept"})));
  for (const char* u : {"u", "v"}) ASSERT_TRUE(*m.assign_role_to_user(u, "a"));
  ASSERT_TRUE(*m.assign_role_to_user("v", "b"));
  ASSERT_TRUE(*m.has_permission("u", "old:1"));  // what u is granted is known
  ASSERT_TRUE(m.create_role(role("a", {"new:1"})));
  ASSERT_TRUE(m.create_role(role("c", {"fresh:1", "fresh:2", "fresh:3"})));
  for (const char* id : {"old:1", "old:2", "kept", "fresh:1", "fresh:2", "fresh:3"}) {
    EXPECT_FALSE(*m.has_permission("u", id)) << id;
    EXPECT_EQ(*m.has_permission("v", id), std::string(id) == "kept") << id;
  }
  EXPECT_TRUE(*m.has_permission("u", "new:1"));
  ASSERT_TRUE(*m.delete_role("b"));
  ASSERT_TRUE(m.create_role(role("d", {"other"})));
  EXPECT_FALSE(*m.has_permission("v", "kept"));
  EXPECT_FALSE(*m.has_permission("v", "other"));
  EXPECT_EQ(*m.get_user_permissions("v"), std::vector<std::string>{"new:1"});
}

// The least of `runs` timings of f(run), in ns: a pause of the machine
// stretches a timing, never shortens one.
double least_ns(int runs, const std::function<void(int)>& f) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    f(run);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// Replacing and deleting a role cost the same however many users hold it;
// assigning a role costs the same however many ids it grants. Each at n and
// at 8n, measured in one run: constant stays near 1x, linear near 8x (as
// both were).
TEST(Costs, RoleChangesDoNotWalkTheHoldersNorTheIds) {
  struct Cost {
    double replace_ns, delete_ns;
  };
  auto role_changes = [](int users) {
    QELMPermissionManager m;
    const auto first = numbered("a:", 32), second = numbered("b:", 32);
    for (int r = 0; r < 8; ++r) EXPECT_TRUE(m.create_role(role("held" + std::to_string(r), first)));
    for (const std::string& u : numbered("user", users))
      for (int r = 0; r < 8; ++r) EXPECT_TRUE(*m.assign_role_to_user(u, "held" + std::to_string(r)));
    EXPECT_TRUE(*m.has_permission("user0", "a:0"));
    Cost c;
    c.replace_ns = least_ns(16, [&](int run) { EXPECT_TRUE(m.create_role(role("held0", run % 2 ? first : second))); });
    EXPECT_TRUE(*m.has_permission("user" + std::to_string(users - 1), "a:31"));
    // Each deletion is timed alone: the role is looked at first (not timed),
    // so that what the deletion touches is in the caches however big the store.
    c.delete_ns = 1e300;
    for (int r = 1; r < 8; ++r) {
      const std::string id = "held" + std::to_string(r);
      EXPECT_TRUE(*m.get_role(id));
      c.delete_ns = std::min(c.delete_ns, least_ns(1, [&](int) { EXPECT_TRUE(*m.delete_role(id)); }));
    }
    EXPECT_EQ(role_ids(*m.get_user_roles("user0")), std::vector<std::string>{"held0"});
    EXPECT_FALSE(*m.has_permission("user0", "b:0"));
    return c;
  };
  auto assign_ns = [](int ids) {
    QELMPermissionManager m;
    EXPECT_TRUE(m.create_role(role("wide", numbered("p:", ids))));
    const auto users = numbered("user", 400);
    EXPECT_TRUE(*m.assign_role_to_user("warm", "wide"));
    return least_ns(3, [&](int run) {
      for (const std::string& u : users) EXPECT_TRUE(*m.assign_role_to_user(u + "." + std::to_string(run), "wide"));
    });
  };
  constexpr int kUsers = 1000, kIds = 16;
  role_changes(kUsers);  // warm-up
  const Cost small = role_changes(kUsers), large = role_changes(8 * kUsers);
  EXPECT_LT(large.replace_ns / small.replace_ns, 3.0)
      << "replacing a held role: " << small.replace_ns << " ns, then " << large.replace_ns << " ns";
  EXPECT_LT(large.delete_ns / small.delete_ns, 3.0)
      << "deleting a held role: " << small.delete_ns << " ns, then " << large.delete_ns << " ns";
  const double narrow = assign_ns(kIds), wide = assign_ns(8 * kIds);
  std::printf("%d then %d holders: replacing %.1fx, deleting %.1fx; %d then %d ids: assigning %.1fx\n", kUsers,
              8 * kUsers, large.replace_ns / small.replace_ns, large.delete_ns / small.delete_ns, kIds, 8 * kIds,
              wide / narrow);
  EXPECT_LT(wide / narrow, 3.0) << "assigning 400 times: " << narrow << " ns, then " << wide << " ns";
}

// Users in distinct sets of many roles that share one role; the shared role
// is replaced, then every user is checked once, which rebuilds each user's
// merged grant. The next unrelated write frees as much at n as at 20n
// holders: what the checks replaced is not freed inside its lock.
TEST(Costs, AWriteAfterAWaveOfChecksFreesNoRebuiltGrant) {
  constexpr int kBits = 15;
  auto frees_of_write_after_wave = [](int users) {
    QELMPermissionManager m;
    EXPECT_TRUE(m.create_role(role("shared", {"s:0"})));
    for (int b = 0; b < kBits; ++b)
      for (int v = 0; v < 2; ++v)
        EXPECT_TRUE(
            m.create_role(role("bit" + std::to_string(b) + "=" + std::to_string(v), {"b:" + std::to_string(b)})));
    const std::vector<std::string> ids = numbered("user", users);
    for (int u = 0; u < users; ++u) {
      EXPECT_TRUE(*m.assign_role_to_user(ids[u], "shared"));
      for (int b = 0; b < kBits; ++b)
        EXPECT_TRUE(*m.assign_role_to_user(ids[u], "bit" + std::to_string(b) + "=" + std::to_string((u >> b) & 1)));
    }
    std::size_t most = 0;
    for (int run = 0; run < 3; ++run) {
      const std::string granted = "s:" + std::to_string(run);
      EXPECT_TRUE(m.create_role(role("shared", {granted})));
      for (const std::string& u : ids) EXPECT_TRUE(*m.has_permission(u, granted));
      const std::string newcomer = "newcomer" + std::to_string(run);
      const std::size_t before = frees_on_this_thread;
      EXPECT_TRUE(*m.assign_role_to_user(newcomer, "bit0=0"));
      most = std::max(most, frees_on_this_thread - before);
    }
    return most;
  };
  constexpr int kUsers = 500;
  const std::size_t small = frees_of_write_after_wave(kUsers), large = frees_of_write_after_wave(20 * kUsers);
  EXPECT_LE(large, small + 2) << "frees in one write: " << small << " at " << kUsers << " holders, " << large << " at "
                              << 20 * kUsers;
}

using test::heap_in_use;

// `users` users, each in a set of its own of `bits` roles (one of the two
// roles "bit<b>=0|1" per bit of its number) and of the role "shared".
struct ManyRoleSets {
  ManyRoleSets(int users, int bits, const std::vector<std::string>& each_role_grants) : ids(numbered("user", users)) {
    EXPECT_TRUE(m.create_role(role("shared", {"s:0"})));
    for (int b = 0; b < bits; ++b)
      for (int v = 0; v < 2; ++v)
        EXPECT_TRUE(m.create_role(role("bit" + std::to_string(b) + "=" + std::to_string(v), each_role_grants)));
    for (int u = 0; u < users; ++u) {
      EXPECT_TRUE(*m.assign_role_to_user(ids[u], "shared"));
      for (int b = 0; b < bits; ++b)
        EXPECT_TRUE(*m.assign_role_to_user(ids[u], "bit" + std::to_string(b) + "=" + std::to_string((u >> b) & 1)));
    }
  }
  // Checks every user once; returns what the heap grew by.
  std::ptrdiff_t wave(const std::string& granted) {
    const std::size_t before = heap_in_use();
    for (const std::string& u : ids) EXPECT_TRUE(*m.has_permission(u, granted));
    return static_cast<std::ptrdiff_t>(heap_in_use()) - static_cast<std::ptrdiff_t>(before);
  }
  QELMPermissionManager m;
  std::vector<std::string> ids;
};

// Every role grants the same 20 ids: a set of 30 roles merges as few
// distinct ids as a set of 10, and its merged grant takes about as much.
TEST(Memory, AMergedGrantIsSizedByItsDistinctIds) {
  constexpr int kUsers = 1000;
  const auto ids = numbered("p:", 20);
  ManyRoleSets ten(kUsers, 10, ids), thirty(kUsers, 30, ids);
  const double narrow = static_cast<double>(ten.wave("p:19")), wide = static_cast<double>(thirty.wave("p:19"));
  std::printf("merged grants of %d sets: %.0f bytes for 10 roles, %.0f for 30\n", kUsers, narrow, wide);
  ASSERT_GT(narrow, 0);
  EXPECT_LT(wide / narrow, 1.5);
}

// A write that changes a role every set holds, then a wave of checks that
// rebuilds every merged grant: the grants they replace are freed, so the
// heap stays near what the first wave took, write after write.
TEST(Memory, ARebuiltGrantFreesTheOneItReplaced) {
  ManyRoleSets sets(2000, 12, numbered("p:", 20));
  const std::ptrdiff_t first = sets.wave("s:0");
  ASSERT_GT(first, 0);
  const std::size_t after_first = heap_in_use();
  for (int run = 1; run <= 3; ++run) {
    const std::string granted = "s:" + std::to_string(run);
    EXPECT_TRUE(sets.m.create_role(role("shared", {granted})));
    sets.wave(granted);
    const auto grown = static_cast<std::ptrdiff_t>(heap_in_use()) - static_cast<std::ptrdiff_t>(after_first);
    EXPECT_LT(grown, first / 4) << "write " << run << ": the first wave took " << first << " bytes";
  }
}

// A change that runs out of memory part way leaves a store that answers
// right and takes the same change again, whichever allocation failed.
TEST(Manager, AChangeThatRunsOutOfMemoryLeavesAWorkingStore) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("new:" + std::to_string(i));
  bool completed = false;
  for (long n = 0; !completed && n < 100000; ++n) {
    SCOPED_TRACE(n);
    QELMPermissionManager m;
    ASSERT_TRUE(*m.assign_role_to_user("u", "user"));
    QELMRole first = role("r", ids), second = role("r", ids);
    try {
      allocations_before_failure = n;
      (void)m.create_role(std::move(first));
      (void)m.assign_role_to_user("u", "r");
      (void)m.assign_role_to_user("v", "r");
      completed = true;
    } catch (const std::bad_alloc&) {
    }
    allocations_before_failure = -1;
    ASSERT_TRUE(m.create_role(std::move(second)));
    (void)m.assign_role_to_user("u", "r");
    for (const std::string& id : ids) ASSERT_TRUE(*m.has_permission("u", id)) << id;
    EXPECT_FALSE(*m.has_permission("u", "old:0"));
    EXPECT_TRUE(*m.has_permission("u", "read:profile"));
    ASSERT_TRUE(*m.delete_role("r"));
    EXPECT_FALSE(*m.has_permission("u", ids[0]));
  }
  EXPECT_TRUE(completed);
}

TEST(Manager, CopiesAndIndependentManagers) {
  QELMPermissionManager a, b;
  QELMRole r = role("editor", {"x"});
  ASSERT_TRUE(a.create_role(r));
  r.permissions.insert("y");
  auto got = **a.get_role("editor");
  EXPECT_EQ(sorted(got.permissions), (std::vector<std::string>{"x"}));
  got.permissions.insert("z");
  EXPECT_EQ(sorted((*a.get_role("editor"))->permissions), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(*b.get_role("editor"));

  // A moved manager keeps its content.
  QELMPermissionManager moved(std::move(a));
  EXPECT_TRUE(*moved.get_role("editor"));
}

}  // namespace
}  // namespace qelm
