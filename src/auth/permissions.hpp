#pragma once
// Role-based access control: permission and role records, and the permission
// manager that stores them with the roles assigned to each user.
//
// Ids of users, roles and permissions are opaque texts compared byte for byte
// (case-sensitive, never trimmed); the empty text is a valid id. Records are
// values: the manager stores copies and hands out copies.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/hash_mix.hpp"

namespace qelm {

// Hashes std::string keys and std::string_view probes alike.
using PermissionTextHash = KeyedStringHash;
using PermissionIdSet = std::unordered_set<std::string, PermissionTextHash, std::equal_to<>>;

// The permission id that grants every permission id: the whole one-byte text
// "*", not a pattern ("res:*" is an ordinary id).
inline constexpr std::string_view kWildcardPermission = "*";

// One named right on a resource.
struct QELMPermission {
  std::string id;
  std::string name;
  std::string description;
  std::string resource;
  std::string action;

  // Without an id, the id is resource + ":" + action as they stand.
  static QELMPermission create(std::optional<std::string> id, std::string name, std::string description,
                               std::string resource, std::string action);
  QELMPermission clone() const { return *this; }
};

// A named set of permission ids; a system role cannot be deleted or replaced.
struct QELMRole {
  std::string id;
  std::string name;
  std::string description;
  PermissionIdSet permissions;
  bool is_system = false;

  // Without an id, the id is derive_role_id(name). Repeated ids collapse.
  static QELMRole create(std::optional<std::string> id, std::string name, std::string description,
                         std::span<const std::string> permissions, bool is_system);
  QELMRole clone() const { return *this; }
};

// The name lower-cased by the Unicode default full lower-case mapping (with
// the final-sigma rule), then each U+0020 turned into "_". Other white space
// stays; nothing is trimmed or collapsed.
std::string derive_role_id(std::string_view name);

// The store of permissions, roles and user-role assignments, seeded with the
// system roles "admin" ({"*"}) and "user". Every operation is synchronous,
// runs on the calling thread, and may be called on one manager from any
// number of threads: one reader-writer lock guards the whole store, taken
// shared by lookups, listings, queries and checks and exclusively by changes,
// so every operation sees and leaves one consistent state; a waiting change
// keeps new readers out, so a stream of checks never holds it off.
//
// Permission ids are numbered, and each role keeps the numbers it grants.
// Users holding the same roles share one record of them, so a role change
// costs the role's ids whoever holds it, an assignment the user's roles, and
// a check one lookup of the user and one of the id, then a probe per role
// (for more than a few roles, one probe of their merged grant, merged again
// at the first check after one of them changed).
//
// The manager can be moved; a moved-from manager may only be destroyed or
// assigned to.
class QELMPermissionManager {
 public:
  QELMPermissionManager();
  ~QELMPermissionManager();
  QELMPermissionManager(QELMPermissionManager&&) noexcept;
  QELMPermissionManager& operator=(QELMPermissionManager&&) noexcept;
  QELMPermissionManager(const QELMPermissionManager&) = delete;
  QELMPermissionManager& operator=(const QELMPermissionManager&) = delete;

  // ---- roles
  QELMResult<std::optional<QELMRole>> get_role(std::string_view role_id) const;
  // Every stored role, in no defined order.
  QELMResult<std::vector<QELMRole>> list_roles() const;
  // Stores the role under its id, replacing a role stored there, unless that
  // role is a system role: SecurityViolation "system role cannot be
  // replaced: <id>", and the stored role stays.
  QELMResult<void> create_role(QELMRole role) const;
  // False for an unknown id and for a system role. A removed role's id leaves
  // every user's set (an emptied set stays until remove_role_from_user): a
  // role created later under the same id is not held by them.
  QELMResult<bool> delete_role(std::string_view role_id) const;

  // ---- the permission catalogue (grants nothing and revokes nothing: roles
  // name permission ids as plain text)
  QELMResult<std::optional<QELMPermission>> get_permission(std::string_view permission_id) const;
  QELMResult<std::vector<QELMPermission>> list_permissions() const;
  // Stores the permission under its id, replacing one stored there.
  QELMResult<void> create_permission(QELMPermission permission) const;
  QELMResult<bool> delete_permission(std::string_view permission_id) const;

  // ---- users
  // False when no role has the id (no entry is made) or the user holds it.
  QELMResult<bool> assign_role_to_user(std::string_view user_id, std::string_view role_id) const;
  // False when the user does not hold the id. A set left empty goes with its entry.
  QELMResult<bool> remove_role_from_user(std::string_view user_id, std::string_view role_id) const;
  // Copies of the user's roles, in no defined order.
  QELMResult<std::vector<QELMRole>> get_user_roles(std::string_view user_id) const;
  // Every permission id that one of the user's roles lists, once each, in no
  // defined order; "*" is returned as it stands (ask has_permission).
  QELMResult<std::vector<std::string>> get_user_permissions(std::string_view user_id) const;

  // ---- checks: a user holds an id when one of the user's roles lists that
  // exact id or "*". A list check answers from one state of the store.
  QELMResult<bool> user_has_permission(std::string_view user_id, std::string_view permission_id) const;
  QELMResult<bool> has_permission(std::string_view user_id, std::string_view permission_id) const;
  // An empty list gives false, for every user.
  QELMResult<bool> has_any_permission(std::string_view user_id, std::span<const std::string> permissions) const;
  QELMResult<bool> has_any_permission(std::string_view user_id, std::span<const std::string_view> permissions) const;
  // An empty list gives true, for every user, known or not.
  QELMResult<bool> has_all_permissions(std::string_view user_id, std::span<const std::string> permissions) const;
  QELMResult<bool> has_all_permissions(std::string_view user_id, std::span<const std::string_view> permissions) const;

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

}  // namespace qelm
