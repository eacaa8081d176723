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
  // One lock over the three maps: one order for every operation.
  mutable std::shared_mutex mutex;
  TextMap<QELMPermission> permissions_by_id;
  TextMap<QELMRole> roles_by_id;
  TextMap<PermissionIdSet> user_roles;  // user id to role ids

  // Whether the user holds the id; the caller holds the lock.
  bool holds(const PermissionIdSet* role_ids, std::string_view permission_id) const {
    if (!role_ids) return false;
    for (const std::string& role_id : *role_ids) {
      auto role = roles_by_id.find(role_id);
      if (role == roles_by_id.end()) continue;
      const PermissionIdSet& granted = role->second.permissions;
      if (granted.empty()) continue;
      if (granted.contains(kWildcardPermission) || granted.contains(permission_id)) return true;
    }
    return false;
  }
  const PermissionIdSet* roles_of(std::string_view user_id) const {
    auto entry = user_roles.find(user_id);
    return entry == user_roles.end() ? nullptr : &entry->second;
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
  for (auto& [user, role_ids] : store_->user_roles) {
    auto held = role_ids.find(role_id);
    if (held != role_ids.end()) role_ids.erase(held);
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
  if (!store_->roles_by_id.contains(role_id)) return false;
  auto entry = store_->user_roles.find(user_id);
  if (entry == store_->user_roles.end())
    entry = store_->user_roles.emplace(std::string(user_id), PermissionIdSet()).first;
  if (entry->second.contains(role_id)) return false;
  entry->second.emplace(role_id);
  return true;
}

QELMResult<bool> QELMPermissionManager::remove_role_from_user(std::string_view user_id,
                                                              std::string_view role_id) const {
  std::unique_lock lock(store_->mutex);
  auto entry = store_->user_roles.find(user_id);
  if (entry == store_->user_roles.end()) return false;
  bool removed = false;
  if (auto held = entry->second.find(role_id); held != entry->second.end()) {
    entry->second.erase(held);
    removed = true;
  }
  if (entry->second.empty()) store_->user_roles.erase(entry);
  return removed;
}

QELMResult<std::vector<QELMRole>> QELMPermissionManager::get_user_roles(std::string_view user_id) const {
  std::shared_lock lock(store_->mutex);
  std::vector<QELMRole> roles;
  const PermissionIdSet* role_ids = store_->roles_of(user_id);
  if (!role_ids) return roles;
  roles.reserve(role_ids->size());
  for (const std::string& role_id : *role_ids) {
    auto role = store_->roles_by_id.find(role_id);
    if (role != store_->roles_by_id.end()) roles.push_back(role->second.clone());
  }
  return roles;
}

QELMResult<std::vector<std::string>> QELMPermissionManager::get_user_permissions(std::string_view user_id) const {
  PermissionIdSet collected;
  {
    std::shared_lock lock(store_->mutex);
    if (const PermissionIdSet* role_ids = store_->roles_of(user_id)) {
      for (const std::string& role_id : *role_ids) {
        auto role = store_->roles_by_id.find(role_id);
        if (role == store_->roles_by_id.end()) continue;
        collected.insert(role->second.permissions.begin(), role->second.permissions.end());
      }
    }
  }
  std::vector<std::string> ids;
  ids.reserve(collected.size());
  while (!collected.empty()) ids.push_back(std::move(collected.extract(collected.begin()).value()));
  return ids;
}

// ---- checks ----------------------------------------------------------------------------------

QELMResult<bool> QELMPermissionManager::user_has_permission(std::string_view user_id,
                                                            std::string_view permission_id) const {
  std::shared_lock lock(store_->mutex);
  return store_->holds(store_->roles_of(user_id), permission_id);
}

QELMResult<bool> QELMPermissionManager::has_permission(std::string_view user_id, std::string_view permission_id) const {
  return user_has_permission(user_id, permission_id);
}

QELMResult<bool> QELMPermissionManager::has_any_permission(std::string_view user_id,
                                                           std::span<const std::string> permissions) const {
  std::shared_lock lock(store_->mutex);
  const PermissionIdSet* role_ids = store_->roles_of(user_id);
  return std::ranges::any_of(permissions, [&](const std::string& id) { return store_->holds(role_ids, id); });
}

QELMResult<bool> QELMPermissionManager::has_all_permissions(std::string_view user_id,
                                                            std::span<const std::string> permissions) const {
  std::shared_lock lock(store_->mutex);
  const PermissionIdSet* role_ids = store_->roles_of(user_id);
  return std::ranges::all_of(permissions, [&](const std::string& id) { return store_->holds(role_ids, id); });
}

}  // namespace qelm
