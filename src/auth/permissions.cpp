#include "auth/permissions.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace qelm {

QELMPermission QELMPermission::create(std::optional<std::string> id, std::string name, std::string description,
                                      std::string resource, std::string action) {
  std::string key = id ? std::move(*id) : resource + ":" + action;
  return QELMPermission{std::move(key), std::move(name), std::move(description), std::move(resource),
                        std::move(action)};
}

QELMRole QELMRole::create(std::optional<std::string> id, std::string name, std::string description,
                          std::span<const std::string> permissions, bool is_system) {
  std::string key = id ? std::move(*id) : derive_role_id(name);
  return QELMRole{std::move(key), std::move(name), std::move(description),
                  PermissionIdSet(permissions.begin(), permissions.end()), is_system};
}

std::string derive_role_id(std::string_view name) {
  if (name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("role name too long to lower-case");
  std::string lower;
  lower.reserve(name.size());
  icu::StringByteSink<std::string> sink(&lower);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the default mapping, with no language's special rules.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("role name lower-casing failed: ") + u_errorName(status));
  std::replace(lower.begin(), lower.end(), ' ', '_');
  return lower;
}

// ---- the store ------------------------------------------------------------------------

namespace {

template <class V>
using TextMap = std::unordered_map<std::string, V, PermissionTextHash, std::equal_to<>>;

template <class V>
std::optional<V> copy_of(const TextMap<V>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional<V>(it->second.clone());
}

template <class V>
std::vector<V> copies_of(const TextMap<V>& map) {
  std::vector<V> records;
  records.reserve(map.size());
  for (const auto& [key, record] : map) records.push_back(record.clone());
  return records;
}

QELMRole system_role(std::string id, std::string name, std::string description, PermissionIdSet permissions) {
  return QELMRole{std::move(id), std::move(name), std::move(description), std::move(permissions), true};
}

}  // namespace

struct QELMPermissionManager::Store {
  // A user's role ids, and what they grant: each id that one of the roles
  // lists with the number of those roles, kept up to date by every change of
  // the user's roles or of a role the user holds, so a check is one probe.
  struct User {
    PermissionIdSet role_ids;
    std::unordered_map<std::string, std::uint32_t, FastKeyedStringHash, std::equal_to<>> granted;
    bool wildcard = false;  // "*" is granted

    void add(const PermissionIdSet& ids) {
      for (const std::string& id : ids) ++granted[id];
      wildcard = granted.contains(kWildcardPermission);
    }
    void subtract(const PermissionIdSet& ids) {
      for (const std::string& id : ids) {
        auto it = granted.find(id);
        if (it != granted.end() && --it->second == 0) granted.erase(it);
      }
      wildcard = granted.contains(kWildcardPermission);
    }
    bool holds(std::string_view permission_id) const { return wildcard || granted.contains(permission_id); }
  };

  // One lock over the three maps: one order for every operation.
  mutable std::shared_mutex mutex;
  TextMap<QELMPermission> permissions_by_id;
  TextMap<QELMRole> roles_by_id;
  // user id to the user's roles; every role id there names a stored role.
  std::unordered_map<std::string, User, FastKeyedStringHash, std::equal_to<>> users;

  const User* user(std::string_view user_id) const {
    auto entry = users.find(user_id);
    return entry == users.end() ? nullptr : &entry->second;
  }
};

QELMPermissionManager::QELMPermissionManager() : store_(std::make_unique<Store>()) {
  store_->roles_by_id.emplace("admin", system_role("admin", "Administrator", "Full system access",
                                                   PermissionIdSet{std::string(kWildcardPermission)}));
  store_->roles_by_id.emplace(
      "user", system_role("user", "User", "Standard user access", {"read:profile", "update:profile", "read:own_data"}));
}

QELMPermissionManager::~QELMPermissionManager() = default;
QELMPermissionManager::QELMPermissionManager(QELMPermissionManager&&) noexcept = default;
QELMPermissionManager& QELMPermissionManager::operator=(QELMPermissionManager&&) noexcept = default;

// ---- roles ------------------------------------------------------------------------------

QELMResult<std::optional<QELMRole>> QELMPermissionManager::get_role(std::string_view role_id) const {
  std::shared_lock lock(store_->mutex);
  return copy_of(store_->roles_by_id, role_id);
}

QELMResult<std::vector<QELMRole>> QELMPermissionManager::list_roles() const {
  std::shared_lock lock(store_->mutex);
  return copies_of(store_->roles_by_id);
}

QELMResult<void> QELMPermissionManager::create_role(QELMRole role) const {
  std::string key = role.id;
  std::optional<QELMRole> replaced;  // discarded after the lock is released
  std::unique_lock lock(store_->mutex);
  auto it = store_->roles_by_id.find(key);
  if (it == store_->roles_by_id.end()) {
    store_->roles_by_id.emplace(std::move(key), std::move(role));
    return {};
  }
  if (it->second.is_system) return fail(QELMError::security_violation("system role cannot be replaced: " + key));
  for (auto& [user_id, user] : store_->users) {
    if (!user.role_ids.contains(key)) continue;
    user.subtract(it->second.permissions);
    user.add(role.permissions);
  }
  replaced.emplace(std::exchange(it->second, std::move(role)));
  return {};
}

QELMResult<bool> QELMPermissionManager::delete_role(std::string_view role_id) const {
  std::optional<QELMRole> removed;
  std::unique_lock lock(store_->mutex);
  auto it = store_->roles_by_id.find(role_id);
  if (it == store_->roles_by_id.end() || it->second.is_system) return false;
  removed.emplace(std::move(it->second));
  store_->roles_by_id.erase(it);
  for (auto& [user_id, user] : store_->users) {
    auto held = user.role_ids.find(role_id);
    if (held == user.role_ids.end()) continue;
    user.role_ids.erase(held);
    user.subtract(removed->permissions);
  }
  return true;
}

// ---- permissions --------------------------------------------------------------------------

QELMResult<std::optional<QELMPermission>> QELMPermissionManager::get_permission(std::string_view permission_id) const {
  std::shared_lock lock(store_->mutex);
  return copy_of(store_->permissions_by_id, permission_id);
}

QELMResult<std::vector<QELMPermission>> QELMPermissionManager::list_permissions() const {
  std::shared_lock lock(store_->mutex);
  return copies_of(store_->permissions_by_id);
}

QELMResult<void> QELMPermissionManager::create_permission(QELMPermission permission) const {
  std::string key = permission.id;
  std::optional<QELMPermission> replaced;
  std::unique_lock lock(store_->mutex);
  auto it = store_->permissions_by_id.find(key);
  if (it == store_->permissions_by_id.end())
    store_->permissions_by_id.emplace(std::move(key), std::move(permission));
  else
    replaced.emplace(std::exchange(it->second, std::move(permission)));
  return {};
}

QELMResult<bool> QELMPermissionManager::delete_permission(std::string_view permission_id) const {
  std::optional<QELMPermission> removed;
  std::unique_lock lock(store_->mutex);
  auto it = store_->permissions_by_id.find(permission_id);
  if (it == store_->permissions_by_id.end()) return false;
  removed.emplace(std::move(it->second));
  store_->permissions_by_id.erase(it);
  return true;
}

// ---- users ---------------------------------------------------------------------------------

QELMResult<bool> QELMPermissionManager::assign_role_to_user(std::string_view user_id, std::string_view role_id) const {
  // The role is found and its id inserted under one hold, so a role deleted
  // meanwhile never lands in a user's set.
  std::unique_lock lock(store_->mutex);
  auto role = store_->roles_by_id.find(role_id);
  if (role == store_->roles_by_id.end()) return false;
  auto entry = store_->users.find(user_id);
  if (entry == store_->users.end()) entry = store_->users.emplace(std::string(user_id), Store::User()).first;
  if (entry->second.role_ids.contains(role_id)) return false;
  entry->second.role_ids.emplace(role_id);
  entry->second.add(role->second.permissions);
  return true;
}

QELMResult<bool> QELMPermissionManager::remove_role_from_user(std::string_view user_id,
                                                              std::string_view role_id) const {
  std::unique_lock lock(store_->mutex);
  auto entry = store_->users.find(user_id);
  if (entry == store_->users.end()) return false;
  Store::User& user = entry->second;
  bool removed = false;
  if (auto held = user.role_ids.find(role_id); held != user.role_ids.end()) {
    user.role_ids.erase(held);
    if (auto role = store_->roles_by_id.find(role_id); role != store_->roles_by_id.end())
      user.subtract(role->second.permissions);
    removed = true;
  }
  if (user.role_ids.empty()) store_->users.erase(entry);
  return removed;
}

QELMResult<std::vector<QELMRole>> QELMPermissionManager::get_user_roles(std::string_view user_id) const {
  std::shared_lock lock(store_->mutex);
  std::vector<QELMRole> roles;
  const Store::User* user = store_->user(user_id);
  if (!user) return roles;
  roles.reserve(user->role_ids.size());
  for (const std::string& role_id : user->role_ids) {
    auto role = store_->roles_by_id.find(role_id);
    if (role != store_->roles_by_id.end()) roles.push_back(role->second.clone());
  }
  return roles;
}

QELMResult<std::vector<std::string>> QELMPermissionManager::get_user_permissions(std::string_view user_id) const {
  std::shared_lock lock(store_->mutex);
  std::vector<std::string> ids;
  if (const Store::User* user = store_->user(user_id)) {
    ids.reserve(user->granted.size());
    for (const auto& [id, roles] : user->granted) ids.push_back(id);
  }
  return ids;
}

// ---- checks ----------------------------------------------------------------------------------

QELMResult<bool> QELMPermissionManager::user_has_permission(std::string_view user_id,
                                                            std::string_view permission_id) const {
  std::shared_lock lock(store_->mutex);
  const Store::User* user = store_->user(user_id);
  return user && user->holds(permission_id);
}

QELMResult<bool> QELMPermissionManager::has_permission(std::string_view user_id, std::string_view permission_id) const {
  return user_has_permission(user_id, permission_id);
}

QELMResult<bool> QELMPermissionManager::has_any_permission(std::string_view user_id,
                                                           std::span<const std::string> permissions) const {
  std::shared_lock lock(store_->mutex);
  const Store::User* user = store_->user(user_id);
  return user && std::ranges::any_of(permissions, [&](const std::string& id) { return user->holds(id); });
}

QELMResult<bool> QELMPermissionManager::has_all_permissions(std::string_view user_id,
                                                            std::span<const std::string> permissions) const {
  std::shared_lock lock(store_->mutex);
  const Store::User* user = store_->user(user_id);
  if (!user) return permissions.empty();
  return std::ranges::all_of(permissions, [&](const std::string& id) { return user->holds(id); });
}

}  // namespace qelm
