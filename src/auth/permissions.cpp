#include "auth/permissions.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/keyed_table.hpp"
#include "core/writer_preferring_mutex.hpp"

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

constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();

// A set of small numbers: open addressing over a power-of-two table at most
// half full, Fibonacci-hashed so that runs of consecutive numbers spread.
class NumberSet {
 public:
  NumberSet() : table_(1, kNoNumber) {}
  // Empty, with room for `count` numbers.
  explicit NumberSet(std::size_t count) {
    std::size_t capacity = 1;
    while (capacity < 2 * count) capacity *= 2;
    table_.assign(capacity, kNoNumber);
    mask_ = capacity - 1;
    shift_ = capacity == 1 ? 63 : 64 - std::countr_zero(capacity);
  }
  // Sized from the count of `numbers`, repeats included.
  explicit NumberSet(const std::vector<std::uint32_t>& numbers) : NumberSet(numbers.size()) {
    for (std::uint32_t n : numbers) insert(n);
  }
  // False when `n` was there already. Within the room it was made with.
  bool insert(std::uint32_t n) noexcept {
    std::size_t i = slot(n);
    while (table_[i] != kNoNumber && table_[i] != n) i = (i + 1) & mask_;
    if (table_[i] == n) return false;
    table_[i] = n;
    return true;
  }
  // False for kNoNumber.
  bool contains(std::uint32_t n) const noexcept {
    if (n == kNoNumber) return false;
    for (std::size_t i = slot(n);; i = (i + 1) & mask_) {
      if (table_[i] == n) return true;
      if (table_[i] == kNoNumber) return false;
    }
  }

 private:
  std::size_t slot(std::uint32_t n) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
  }
  std::vector<std::uint32_t> table_;  // never empty: a set of nothing has one free slot
  std::size_t mask_ = 0;
  int shift_ = 63;
};

// A map from texts to values. The entries live in chunks that never move,
// each under a small number that stays its own while it is stored (a
// removed entry's number serves a later one). The index over them is open
// addressing on a power-of-two table at most three quarters full, whose
// 8-byte slots keep 32 bits of the key's hash beside the number: a lookup
// hashes its probe once and compares texts only where those bits agree, a
// removal shifts the run that follows back (no tombstones), and growing
// moves slots only.
template <class V>
class FlatTextMap {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  FlatTextMap() : slots_(kMinSlots) {}

  // The entry's number, or kNone.
  std::uint32_t find(std::string_view key) const noexcept {
    const std::uint32_t tag = hash(key);
    for (std::size_t i = tag & mask();; i = (i + 1) & mask()) {
      const Slot s = slots_[i];
      if (s.number == kNone) return kNone;
      if (s.tag == tag && entry(s.number).key == key) return s.number;
    }
  }
  V* find_value(std::string_view key) noexcept {
    const std::uint32_t n = find(key);
    return n == kNone ? nullptr : &entry(n).value;
  }
  const std::string& key(std::uint32_t n) const noexcept { return entry(n).key; }
  V& value(std::uint32_t n) noexcept { return entry(n).value; }
  const V& value(std::uint32_t n) const noexcept { return entry(n).value; }

  // The number of the entry stored under `key`, and whether it was added
  // (with `value`).
  std::pair<std::uint32_t, bool> try_emplace(std::string_view key, V value) {
    if (const std::uint32_t n = find(key); n != kNone) return {n, false};
    if (size_ == kNone - 1) throw std::length_error("too many entries");
    if (4 * (size_ + 1) > 3 * slots_.size()) grow();
    if (free_.empty()) {  // every number taken is in use: the next is size_
      if (chunks_.size() * kChunk == size_) chunks_.push_back(std::make_unique<Entry[]>(kChunk));
      if (free_.capacity() < chunks_.size() * kChunk)  // room for every number, for erase
        free_.reserve(std::max(chunks_.size() * kChunk, 2 * free_.capacity()));
      free_.push_back(static_cast<std::uint32_t>(size_));  // taken below, or left free
    }
    const std::uint32_t n = free_.back();
    Entry& e = entry(n);
    e.key.assign(key);
    e.value = std::move(value);
    free_.pop_back();
    const std::uint32_t tag = hash(key);
    std::size_t i = tag & mask();
    while (slots_[i].number != kNone) i = (i + 1) & mask();
    slots_[i] = Slot{tag, n};
    ++size_;
    return {n, true};
  }
  void erase(std::uint32_t n) noexcept {
    Entry& e = entry(n);
    std::size_t i = hash(e.key) & mask();
    while (slots_[i].number != n) i = (i + 1) & mask();
    // Moves back each later slot of the run whose home is not between the
    // hole and it.
    for (std::size_t j = (i + 1) & mask(); slots_[j].number != kNone; j = (j + 1) & mask()) {
      const std::size_t home = slots_[j].tag & mask();
      if (((j - home) & mask()) < ((j - i) & mask())) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{};
    e = Entry{};
    free_.push_back(n);  // within the room reserved when the number was first taken
    --size_;
  }
  bool erase(std::string_view key) {
    const std::uint32_t n = find(key);
    if (n == kNone) return false;
    erase(n);
    return true;
  }

 private:
  static constexpr std::size_t kMinSlots = 8;
  static constexpr std::size_t kChunk = 256;
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t number = kNone;
  };
  struct Entry {
    std::string key;
    V value{};
  };
  static std::uint32_t hash(std::string_view key) noexcept { return static_cast<std::uint32_t>(fast_keyed_hash(key)); }
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  Entry& entry(std::uint32_t n) const noexcept { return chunks_[n / kChunk][n % kChunk]; }
  void grow() {
    std::vector<Slot> slots(2 * slots_.size());
    const std::size_t m = slots.size() - 1;
    for (const Slot& s : slots_) {
      if (s.number == kNone) continue;
      std::size_t i = s.tag & m;
      while (slots[i].number != kNone) i = (i + 1) & m;
      slots[i] = s;
    }
    slots_ = std::move(slots);
  }
  std::vector<Slot> slots_;  // a size that is a power of two
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::vector<std::uint32_t> free_;
  std::size_t size_ = 0;
};

// Permission ids as small numbers, each counted by the roles that list it
// and given up when no role does (its number then serves a later id).
class Interner {
 public:
  std::uint32_t acquire(const std::string& text) {
    const std::uint32_t n = numbers_.try_emplace(text, 0).first;
    ++numbers_.value(n);
    return n;
  }
  void release(std::uint32_t n) {
    if (--numbers_.value(n) == 0) numbers_.erase(n);
  }
  // kNoNumber when no role lists the id.
  std::uint32_t find(std::string_view text) const { return numbers_.find(text); }

 private:
  FlatTextMap<std::uint32_t> numbers_;  // the count of roles listing each id
};
static_assert(FlatTextMap<std::uint32_t>::kNone == kNoNumber);

// A stored role with its permission ids as numbers. A deleted role's slot
// stays as long as a set of roles names it, granting nothing.
struct RoleSlot {
  NumberSet granted;  // what checks read first
  bool wildcard = false;
  bool alive = true;
  std::uint64_t version = 0;  // the generation of its last replacement or deletion
  std::vector<std::uint32_t> numbers;
  QELMRole record;
};
using Slot = std::shared_ptr<RoleSlot>;
const RoleSlot* address(const Slot& s) { return s.get(); }

// What a set of many roles grants, merged; current while no role of the set
// has changed since `built`.
struct Merged {
  std::uint64_t built = 0;
  NumberSet granted;
  bool wildcard = false;
};

constexpr std::uint64_t kNeverChecked = std::numeric_limits<std::uint64_t>::max();

// Up to this many roles a check asks each; a larger set asks its merged grant.
constexpr std::size_t kRolesAskedOneByOne = 8;

// A set of roles that one or more users hold, shared by them. Its roles are
// ordered by address and never change; a user whose roles change moves to
// another set.
struct RoleSet {
  std::vector<Slot> roles;
  std::size_t users = 0;
  std::mutex merging;
  std::atomic<Merged*> merged{nullptr};
  // The last generation in which `merged` was found current, stored after
  // `merged`: a reader reaches the grant only through it.
  std::atomic<std::uint64_t> checked{kNeverChecked};

  ~RoleSet() { delete merged.load(std::memory_order_relaxed); }
  bool holds(const RoleSlot* slot) const {
    auto it = std::ranges::lower_bound(roles, slot, std::less<>{}, address);
    return it != roles.end() && it->get() == slot;
  }
  std::vector<Slot> live_except(const RoleSlot* skipped) const {
    std::vector<Slot> out;
    out.reserve(roles.size() + 1);
    for (const Slot& s : roles)
      if (s->alive && s.get() != skipped) out.push_back(s);
    return out;
  }
};

// A role set's key: a view of its ordered roles.
struct RolesView {
  const Slot* data;
  std::size_t size;
  bool operator==(const RolesView& o) const {
    return size == o.size &&
           std::equal(data, data + size, o.data, [](const Slot& a, const Slot& b) { return a.get() == b.get(); });
  }
};
struct RolesViewHash {
  std::size_t operator()(const RolesView& v) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ v.size;
    for (std::size_t i = 0; i < v.size; ++i) {
      h ^= reinterpret_cast<std::uintptr_t>(v.data[i].get());
      h *= 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

struct QELMPermissionManager::Store {
  // One lock over everything; a waiting writer keeps new readers out.
  mutable WriterPreferringSharedMutex mutex;
  TextMap<QELMPermission> permissions_by_id;
  TextMap<Slot> roles_by_id;
  Interner interner;
  std::unordered_map<RolesView, std::unique_ptr<RoleSet>, RolesViewHash> role_sets;
  // user id to the set of the user's roles
  FlatTextMap<RoleSet*> users;
  // Moves at every replacement or deletion of a role.
  std::uint64_t generation = 0;

  // ---- writers, under the exclusive lock

  // Fills a slot from `role`; returns the numbers the slot held before.
  std::vector<std::uint32_t> fill(RoleSlot& slot, QELMRole role) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(role.permissions.size());
    for (const std::string& id : role.permissions) numbers.push_back(interner.acquire(id));
    slot.granted = NumberSet(numbers);
    slot.wildcard = role.permissions.contains(kWildcardPermission);
    slot.record = std::move(role);
    return std::exchange(slot.numbers, std::move(numbers));
  }
  void release(const std::vector<std::uint32_t>& numbers) {
    for (std::uint32_t n : numbers) interner.release(n);
  }

  // The shared set of exactly these roles (ordered by address), counting one
  // more user.
  RoleSet* join(std::vector<Slot> roles) {
    auto it = role_sets.find(RolesView{roles.data(), roles.size()});
    if (it == role_sets.end()) {
      auto set = std::make_unique<RoleSet>();
      set->roles = std::move(roles);
      const RolesView key{set->roles.data(), set->roles.size()};
      it = role_sets.emplace(key, std::move(set)).first;
    }
    ++it->second->users;
    return it->second.get();
  }
  void leave(RoleSet* set) {
    if (--set->users != 0) return;
    role_sets.erase(role_sets.find(RolesView{set->roles.data(), set->roles.size()}));
  }

  // ---- readers, under the shared lock
  RoleSet* user(std::string_view user_id) const {
    const std::uint32_t n = users.find(user_id);
    return n == FlatTextMap<RoleSet*>::kNone ? nullptr : users.value(n);
  }

  // Whether `set` grants `permission_id`; the id is looked up only when no
  // role of the set grants everything.
  bool grants(RoleSet& set, std::string_view permission_id) {
    if (set.roles.size() <= kRolesAskedOneByOne) {
      for (const Slot& s : set.roles)
        if (s->wildcard) return true;
      const std::uint32_t n = interner.find(permission_id);
      if (n == kNoNumber) return false;
      for (const Slot& s : set.roles)
        if (s->granted.contains(n)) return true;
      return false;
    }
    const Merged& m = merged(set);
    return m.wildcard || m.granted.contains(interner.find(permission_id));
  }

  // The merged grant of a large set, built again when one of its roles has
  // changed since it was built. The grant it replaces is freed at once: a
  // reader reaches a grant only through `checked` equal to the generation,
  // which is stored after the grant, and a set's grant is replaced at most
  // once per generation, before that store; readers of earlier generations
  // ended before the write that moved it.
  const Merged& merged(RoleSet& set) {
    if (set.checked.load(std::memory_order_acquire) == generation) return *set.merged.load(std::memory_order_acquire);
    std::lock_guard g(set.merging);
    Merged* const m = set.merged.load(std::memory_order_relaxed);
    if (set.checked.load(std::memory_order_relaxed) == generation) return *m;
    if (m && std::ranges::all_of(set.roles, [&](const Slot& s) { return s->version <= m->built; })) {
      set.checked.store(generation, std::memory_order_release);
      return *m;
    }
    auto fresh = std::make_unique<Merged>();
    std::size_t listed = 0;
    for (const Slot& s : set.roles) listed += s->numbers.size();
    std::vector<std::uint32_t> numbers;
    numbers.reserve(listed);
    for (const Slot& s : set.roles) {
      numbers.insert(numbers.end(), s->numbers.begin(), s->numbers.end());
      fresh->wildcard = fresh->wildcard || s->wildcard;
    }
    // The table is sized from the distinct ids: the roles of a set often
    // share many.
    {
      NumberSet seen(numbers.size());
      std::size_t distinct = 0;
      for (std::uint32_t n : numbers)
        if (seen.insert(n)) numbers[distinct++] = n;
      numbers.resize(distinct);
    }
    fresh->granted = NumberSet(numbers);
    fresh->built = generation;
    Merged* const published = fresh.release();
    set.merged.store(published, std::memory_order_release);
    set.checked.store(generation, std::memory_order_release);
    delete m;
    return *published;
  }
};

QELMPermissionManager::QELMPermissionManager() : store_(std::make_unique<Store>()) {
  auto seed = [this](QELMRole role) {
    auto slot = std::make_shared<RoleSlot>();
    std::string key = role.id;
    store_->fill(*slot, std::move(role));
    store_->roles_by_id.emplace(std::move(key), std::move(slot));
  };
  seed(QELMRole{"admin", "Administrator", "Full system access", PermissionIdSet{std::string(kWildcardPermission)},
                true});
  seed(QELMRole{"user", "User", "Standard user access", {"read:profile", "update:profile", "read:own_data"}, true});
}

QELMPermissionManager::~QELMPermissionManager() = default;
QELMPermissionManager::QELMPermissionManager(QELMPermissionManager&&) noexcept = default;
QELMPermissionManager& QELMPermissionManager::operator=(QELMPermissionManager&&) noexcept = default;

// ---- roles ------------------------------------------------------------------------------

QELMResult<std::optional<QELMRole>> QELMPermissionManager::get_role(std::string_view role_id) const {
  std::shared_lock lock(store_->mutex);
  auto it = store_->roles_by_id.find(role_id);
  if (it == store_->roles_by_id.end()) return std::nullopt;
  return it->second->record.clone();
}

QELMResult<std::vector<QELMRole>> QELMPermissionManager::list_roles() const {
  std::shared_lock lock(store_->mutex);
  std::vector<QELMRole> roles;
  roles.reserve(store_->roles_by_id.size());
  for (const auto& [id, slot] : store_->roles_by_id) roles.push_back(slot->record.clone());
  return roles;
}

// Costs the role's ids, whoever holds it: holders see the change through
// their role sets.
QELMResult<void> QELMPermissionManager::create_role(QELMRole role) const {
  Store& st = *store_;
  QELMRole replaced;  // discarded after the lock is released
  std::unique_lock lock(st.mutex);
  auto it = st.roles_by_id.find(role.id);
  if (it == st.roles_by_id.end()) {
    std::string key = role.id;
    auto slot = std::make_shared<RoleSlot>();
    st.fill(*slot, std::move(role));
    st.roles_by_id.emplace(std::move(key), std::move(slot));
    return {};
  }
  RoleSlot& slot = *it->second;
  if (slot.record.is_system)
    return fail(QELMError::security_violation("system role cannot be replaced: " + PeerText(role.id)));
  replaced = std::move(slot.record);
  st.release(st.fill(slot, std::move(role)));  // the new ids first: ids both list keep their numbers
  slot.version = ++st.generation;
  return {};
}

// Costs the role's ids: its slot stops granting, and the users' sets that
// name it treat it as gone.
QELMResult<bool> QELMPermissionManager::delete_role(std::string_view role_id) const {
  Store& st = *store_;
  Slot removed;
  QELMRole record;
  std::vector<std::uint32_t> numbers;
  NumberSet granted;
  std::unique_lock lock(st.mutex);
  auto it = st.roles_by_id.find(role_id);
  if (it == st.roles_by_id.end() || it->second->record.is_system) return false;
  removed = std::move(it->second);
  st.roles_by_id.erase(it);
  st.release(removed->numbers);
  record = std::move(removed->record);
  numbers = std::move(removed->numbers);
  granted = std::move(removed->granted);
  removed->granted = NumberSet();
  removed->wildcard = false;
  removed->alive = false;
  removed->version = ++st.generation;
  return true;
}

// ---- permissions --------------------------------------------------------------------------

QELMResult<std::optional<QELMPermission>> QELMPermissionManager::get_permission(std::string_view permission_id) const {
  std::shared_lock lock(store_->mutex);
  auto it = store_->permissions_by_id.find(permission_id);
  if (it == store_->permissions_by_id.end()) return std::nullopt;
  return it->second.clone();
}

QELMResult<std::vector<QELMPermission>> QELMPermissionManager::list_permissions() const {
  std::shared_lock lock(store_->mutex);
  std::vector<QELMPermission> records;
  records.reserve(store_->permissions_by_id.size());
  for (const auto& [id, record] : store_->permissions_by_id) records.push_back(record.clone());
  return records;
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

// Costs the user's roles: the user moves to the set of its roles and the new one.
QELMResult<bool> QELMPermissionManager::assign_role_to_user(std::string_view user_id, std::string_view role_id) const {
  // The role is found and the user's set changed under one hold, so a role
  // deleted meanwhile never lands in a user's set.
  Store& st = *store_;
  std::unique_lock lock(st.mutex);
  auto role = st.roles_by_id.find(role_id);
  if (role == st.roles_by_id.end()) return false;
  const Slot& slot = role->second;
  RoleSet** entry = st.users.find_value(user_id);
  RoleSet* before = entry ? *entry : nullptr;
  if (before && before->holds(slot.get())) return false;
  std::vector<Slot> roles = before ? before->live_except(nullptr) : std::vector<Slot>();
  roles.insert(std::ranges::upper_bound(roles, slot.get(), std::less<>{}, address), slot);
  RoleSet* after = st.join(std::move(roles));
  if (before) {
    *entry = after;
    st.leave(before);
  } else {
    st.users.try_emplace(user_id, after);
  }
  return true;
}

QELMResult<bool> QELMPermissionManager::remove_role_from_user(std::string_view user_id,
                                                              std::string_view role_id) const {
  Store& st = *store_;
  std::unique_lock lock(st.mutex);
  RoleSet** entry = st.users.find_value(user_id);
  if (!entry) return false;
  RoleSet* before = *entry;
  auto role = st.roles_by_id.find(role_id);
  const RoleSlot* target = role == st.roles_by_id.end() ? nullptr : role->second.get();
  const bool removed = target && before->holds(target);
  std::vector<Slot> roles = before->live_except(target);
  if (roles.empty()) {
    st.users.erase(user_id);
    st.leave(before);
  } else if (roles.size() != before->roles.size()) {
    *entry = st.join(std::move(roles));
    st.leave(before);
  }
  return removed;
}

QELMResult<std::vector<QELMRole>> QELMPermissionManager::get_user_roles(std::string_view user_id) const {
  std::shared_lock lock(store_->mutex);
  std::vector<QELMRole> roles;
  const RoleSet* set = store_->user(user_id);
  if (!set) return roles;
  roles.reserve(set->roles.size());
  for (const Slot& s : set->roles)
    if (s->alive) roles.push_back(s->record.clone());
  return roles;
}

QELMResult<std::vector<std::string>> QELMPermissionManager::get_user_permissions(std::string_view user_id) const {
  std::shared_lock lock(store_->mutex);
  std::vector<std::string> ids;
  const RoleSet* set = store_->user(user_id);
  if (!set) return ids;
  KeyedViewSet seen;
  for (const Slot& s : set->roles)
    if (s->alive)
      for (const std::string& id : s->record.permissions)
        if (seen.insert(id).second) ids.push_back(id);
  return ids;
}

// ---- checks ----------------------------------------------------------------------------------

QELMResult<bool> QELMPermissionManager::user_has_permission(std::string_view user_id,
                                                            std::string_view permission_id) const {
  Store& st = *store_;
  std::shared_lock lock(st.mutex);
  RoleSet* set = st.user(user_id);
  return set && st.grants(*set, permission_id);
}

QELMResult<bool> QELMPermissionManager::has_permission(std::string_view user_id, std::string_view permission_id) const {
  return user_has_permission(user_id, permission_id);
}

namespace {

template <class Id>
QELMResult<bool> any_granted(auto& st, std::string_view user_id, std::span<const Id> permissions) {
  std::shared_lock lock(st.mutex);
  RoleSet* set = st.user(user_id);
  return set && std::ranges::any_of(permissions, [&](std::string_view id) { return st.grants(*set, id); });
}

template <class Id>
QELMResult<bool> all_granted(auto& st, std::string_view user_id, std::span<const Id> permissions) {
  std::shared_lock lock(st.mutex);
  RoleSet* set = st.user(user_id);
  if (!set) return permissions.empty();
  return std::ranges::all_of(permissions, [&](std::string_view id) { return st.grants(*set, id); });
}

}  // namespace

QELMResult<bool> QELMPermissionManager::has_any_permission(std::string_view user_id,
                                                           std::span<const std::string> permissions) const {
  return any_granted(*store_, user_id, permissions);
}
QELMResult<bool> QELMPermissionManager::has_any_permission(std::string_view user_id,
                                                           std::span<const std::string_view> permissions) const {
  return any_granted(*store_, user_id, permissions);
}

QELMResult<bool> QELMPermissionManager::has_all_permissions(std::string_view user_id,
                                                            std::span<const std::string> permissions) const {
  return all_granted(*store_, user_id, permissions);
}
QELMResult<bool> QELMPermissionManager::has_all_permissions(std::string_view user_id,
                                                            std::span<const std::string_view> permissions) const {
  return all_granted(*store_, user_id, permissions);
}

}  // namespace qelm
