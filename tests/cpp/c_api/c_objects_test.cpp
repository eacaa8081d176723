// The objects the C functions build, inspected through the handle table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/app_runtime.hpp"
#include "auth/auth_config.hpp"
#include "auth/jwt.hpp"
#include "auth/permissions.hpp"
#include "auth/session.hpp"
#include "c_api/c_handles.hpp"
#include "c_api/handle_kinds.hpp"
#include "cache/backends/memory_backend.hpp"
#include "cache/config.hpp"
#include "database/config.hpp"
#include "device/device.hpp"
#include "device/types.hpp"
#include "fs/file_system.hpp"
#include "gateway/gateway_config.hpp"
#include "hooks/hook_bus.hpp"
#include "log/log_config.hpp"
#include "module_rpc/module_rpc.hpp"
#include "observability/observability_config.hpp"
#include "protocol/types.hpp"
#include "qelm/qelm.h"
#include "queue/config.hpp"
#include "service_mesh/service_mesh.hpp"
#include "support/temp_dir.hpp"
#include "support/uuid_check.hpp"
#include "validation/result.hpp"
#include "ws/mod/records.hpp"

namespace {
namespace h = qelm::handles;
using qelm::c_api::token_of;

// Looks the C pointer up by kind as well as by token, so a pointer of another kind or one already
// freed gives null. Tests that dereference the result at once rely on the handle still being live.
template <class T>
auto object_of(const h::HandleKind<T>& kind, const void* pointer) {
  return h::HandleTable::instance().find(kind, token_of(pointer));
}

// Owns a C object for the length of a test.
template <class Opaque, void (*Free)(Opaque*)>
struct Owned {
  Opaque* p;
  // Explicit and non-copyable: each Owned stands for one call to Free, and a copy would free the
  // same handle a second time.
  explicit Owned(Opaque* pointer) : p(pointer) {}
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Sets (or, with nullopt, unsets) a variable; puts the old value back.
class ScopedEnv {
 public:
  // Changes the environment of the whole process, so it suits only tests that run no other thread
  // reading it meanwhile.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value has to be copied before setenv or unsetenv runs, since the pointer from getenv
    // may not survive the change. If the variable was unset, old_ stays empty and the destructor
    // unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Every field of the records that have no operator==, for comparing whole records.
auto fields(const qelm::QELMWSServerConfig& c) {
  // std::tie holds references into c, so a tuple made from a temporary is good only within the
  // same full expression, as in the EXPECT_EQ calls below. A field left out here is silently left
  // out of the comparison.
  return std::tie(c.addr, c.max_connections, c.heartbeat_interval, c.heartbeat_timeout, c.max_message_size,
                  c.extra_setting, c.port);
}
auto fields(const qelm::QELMProtocolConfig& c) {
  return std::tie(c.default_protocol, c.heartbeat_enabled, c.acknowledgements_enabled, c.auth_tags_enabled,
                  c.statistics_enabled);
}

// An empty string passes too, so callers need to check the length separately.
bool is_lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

std::string auth_secret() {
  Owned<qelm_auth_config_t, qelm_auth_config_free> config(qelm_auth_config_new());
  auto object = object_of(h::kAuthConfig, config.p);
  // Not ASSERT_NE, which returns without a value and so compiles only in a void function. The next
  // line therefore handles null itself, and copies the secret out before config is freed.
  EXPECT_NE(object, nullptr);
  return object ? object->jwt_secret : std::string();
}

TEST(CAuthConfig, SecretIsFreshPerCallUnlessTheVariableSetsIt) {
  // An empty variable has to behave like an unset one: both lead to a generated secret.
  for (const std::optional<std::string>& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ScopedEnv env("QELM_JWT_SECRET", unset);
    const std::string a = auth_secret();
    const std::string b = auth_secret();
    // 128 hex digits, that is 64 bytes.
    EXPECT_EQ(a.size(), 128u);
    EXPECT_TRUE(is_lower_hex(a)) << a;
    EXPECT_NE(a, b);
  }
  ScopedEnv env("QELM_JWT_SECRET", "from-the-environment");
  EXPECT_EQ(auth_secret(), "from-the-environment");
  EXPECT_EQ(auth_secret(), "from-the-environment");

  Owned<qelm_auth_config_t, qelm_auth_config_free> config(qelm_auth_config_new());
  // The variable is still set here, so both sides carry the same secret and whole records can be
  // compared; with generated secrets two calls would differ.
  EXPECT_EQ(*object_of(h::kAuthConfig, config.p), qelm::QELMAuthConfig::default_config());
}

TEST(CDatabaseConfig, PortFromTheEnvironmentOrTheDefault) {
  // A leading plus sign is accepted. Text that is not wholly a number falls back to 5432, and so
  // does 70000, which exceeds the 16-bit maximum of 65535.
  const struct {
    std::optional<std::string> text;
    std::uint16_t port;
  } cases[] = {{"+5433", 5433}, {"5433", 5433}, {"70000", 5432},     {"5433a", 5432},
               {"", 5432},      {"+", 5432},    {std::nullopt, 5432}};
  for (const auto& c : cases) {
    ScopedEnv env("QELM_DB_PORT", c.text);
    Owned<qelm_database_config_t, qelm_database_config_free> config(qelm_database_config_new());
    auto object = object_of(h::kDatabaseConfig, config.p);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->port, c.port) << c.text.value_or("(unset)");
    // postgres() is called while env is still in force, so both sides see the same variable.
    EXPECT_EQ(*object, qelm::QELMDatabaseConfig::postgres());
  }
}

TEST(CRecords, EachIsItsSubsystemsDefault) {
  {
    Owned<qelm_cache_config_t, qelm_cache_config_free> c(qelm_cache_config_new());
    EXPECT_EQ(*object_of(h::kCacheConfig, c.p), qelm::QELMCacheConfig::default_config());
  }
  {
    Owned<qelm_gateway_config_t, qelm_gateway_config_free> c(qelm_gateway_config_new());
    EXPECT_EQ(*object_of(h::kGatewayConfig, c.p), qelm::QELMGatewayConfig{});
  }
  {
    Owned<qelm_log_config_t, qelm_log_config_free> c(qelm_log_config_new());
    EXPECT_EQ(*object_of(h::kLogConfig, c.p), qelm::QELMLogConfig{});
  }
  {
    Owned<qelm_observability_config_t, qelm_observability_config_free> c(qelm_observability_config_new());
    EXPECT_EQ(*object_of(h::kObservabilityConfig, c.p), qelm::QELMObservabilityConfig{});
  }
  {
    Owned<qelm_queue_config_t, qelm_queue_config_free> c(qelm_queue_config_new());
    EXPECT_EQ(*object_of(h::kQueueConfig, c.p), qelm::QELMQueueConfig{});
  }
  {
    Owned<qelm_service_mesh_config_t, qelm_service_mesh_config_free> c(qelm_service_mesh_config_new());
    EXPECT_EQ(*object_of(h::kServiceMeshConfig, c.p), qelm::QELMServiceMeshConfig{});
  }
  {
    Owned<qelm_ws_server_config_t, qelm_ws_server_config_free> c(qelm_ws_server_config_new());
    EXPECT_EQ(fields(*object_of(h::kWSServerConfig, c.p)), fields(qelm::QELMWSServerConfig{}));
  }
  {
    Owned<qelm_protocol_config_t, qelm_protocol_config_free> c(qelm_protocol_config_new());
    EXPECT_EQ(fields(*object_of(h::kProtocolConfig, c.p)), fields(qelm::QELMProtocolConfig{}));
  }
  {
    Owned<qelm_module_rpc_t, qelm_module_rpc_free> c(qelm_module_rpc_new());
    // got refers to the stored object and is no copy, so c has to stay alive while it is used. The
    // same holds for the other references named got.
    const auto& got = *object_of(h::kModuleRPC, c.p);
    // Stops the test before the next line would follow a null pointer.
    ASSERT_NE(got.endpoints, nullptr);
    EXPECT_TRUE(got.endpoints->endpoints.empty());
    EXPECT_EQ(got.default_timeout, qelm::kDefaultModuleRpcTimeout);
  }
  {
    Owned<qelm_validation_result_t, qelm_validation_result_free> c(qelm_validation_result_valid());
    const auto& got = *object_of(h::kValidationResult, c.p);
    EXPECT_TRUE(got.is_valid);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_TRUE(got.warnings.empty());
  }
}

TEST(CManagers, EmptyAndAsConstructed) {
  {
    Owned<qelm_app_builder_t, qelm_app_builder_free> c(qelm_app_builder_new());
    const auto& got = *object_of(h::kAppBuilder, c.p);
    EXPECT_TRUE(got.config_paths().empty());
    EXPECT_EQ(got.module_count(), 0u);
  }
  {
    Owned<qelm_hook_bus_t, qelm_hook_bus_free> c(qelm_hook_bus_new());
    const auto& got = *object_of(h::kHookBus, c.p);
    for (std::size_t k = 0; k < qelm::kHookKindCount; ++k)
      EXPECT_TRUE(got.identifiers(static_cast<qelm::QELMHookKind>(k)).empty());
  }
  {
    Owned<qelm_permission_manager_t, qelm_permission_manager_free> c(qelm_permission_manager_new());
    auto roles = object_of(h::kPermissionManager, c.p)->list_roles();
    ASSERT_TRUE(roles.has_value());
    std::vector<std::string> ids;
    for (const auto& r : *roles) ids.push_back(r.id);
    // Sorted first, so the check does not depend on the order in which list_roles returns the
    // roles.
    std::sort(ids.begin(), ids.end());
    // A new manager is not empty: it already holds these two roles.
    EXPECT_EQ(ids, (std::vector<std::string>{"admin", "user"}));
  }
  {
    Owned<qelm_session_manager_t, qelm_session_manager_free> c(qelm_session_manager_new(1234));
    const auto& got = *object_of(h::kSessionManager, c.p);
    EXPECT_EQ(got.get_timeout(), 1234u);
    EXPECT_EQ(got.max_sessions_per_user(), 5u);
  }
  {
    Owned<qelm_memory_cache_t, qelm_memory_cache_free> c(qelm_memory_cache_new());
    auto cache = object_of(h::kMemoryCache, c.p);
    EXPECT_EQ(cache->stats(), qelm::QELMCacheStats{});
    auto keys = cache->keys();
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(keys->empty());
  }
  {
    // The manager signs with the secret it was given.
    Owned<qelm_jwt_manager_t, qelm_jwt_manager_free> c(qelm_jwt_manager_new("c-secret", 600));
    auto manager = object_of(h::kJWTManager, c.p);
    EXPECT_EQ(manager->expiry_secs(), 600u);
    auto token = manager->generate_token("alice", {}, {});
    ASSERT_TRUE(token.has_value());
    // Two managers built directly, one with the same secret and one with another. Acceptance by
    // the first alone would not show that the secret matters; rejection by the second does.
    auto same = qelm::QELMJWTManager::create("c-secret", 600);
    auto other = qelm::QELMJWTManager::create("other", 600);
    ASSERT_TRUE(same.has_value() && other.has_value());
    EXPECT_TRUE(same->validate_token(*token).has_value());
    EXPECT_FALSE(other->validate_token(*token).has_value());
  }
}

TEST(CDevice, TypeNumbersAndName) {
  // 7 and everything tried above it become Custom. 256 catches narrowing to eight bits, which
  // would turn it into 0, the CPU; 4294967295 is the largest 32-bit value.
  const struct {
    std::uint32_t number;
    qelm::QELMDeviceType type;
  } cases[] = {{0, qelm::QELMDeviceType::CPU},
               {1, qelm::QELMDeviceType::GPU},
               {6, qelm::QELMDeviceType::Actuator},
               {7, qelm::QELMDeviceType::Custom},
               {8, qelm::QELMDeviceType::Custom},
               {256, qelm::QELMDeviceType::Custom},
               {4294967295u, qelm::QELMDeviceType::Custom}};
  std::string previous_id;
  for (const auto& c : cases) {
    // The name ends in a three-byte UTF-8 character, which has to come back byte for byte.
    Owned<qelm_device_t, qelm_device_free> d(qelm_device_new("sensor \xE2\x9C\x93", c.number));
    auto device = object_of(h::kDevice, d.p);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->device_type(), c.type) << c.number;
    EXPECT_EQ(device->name(), "sensor \xE2\x9C\x93");
    EXPECT_TRUE(qelm::test::is_uuid_v4(device->id())) << device->id();
    EXPECT_NE(device->id(), previous_id);
    previous_id = device->id();
  }
}

TEST(CFileSystem, RootedAtTheCurrentDirectory) {
  qelm::test::TempDir dir;
  const auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before dir is destroyed, so
  // the temporary directory is not the current one when it goes.
  std::filesystem::current_path(dir.path());
  {
    Owned<qelm_fs_t, qelm_fs_free> fs(qelm_fs_new_auto());
    auto object = object_of(h::kFileSystem, fs.p);
    ASSERT_NE(object, nullptr);
    // Both sides are made canonical because the temporary path may run through a symbolic link,
    // which the current directory reports resolved.
    EXPECT_EQ(std::filesystem::canonical(object->project_root()), std::filesystem::canonical(dir.path()));
    EXPECT_EQ(object->app_dir(), object->project_root() / ".qlm");
    // Creating the object only works out the path of .qlm; it leaves the disk untouched.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".qlm"));
  }
  std::filesystem::current_path(old);
}

TEST(CPointers, FreedStaleAndForeignPointersFreeNothing) {
  auto& table = h::HandleTable::instance();
  // Counts are compared with this starting size, so handles left by other tests do not matter.
  const auto before = table.size();

  qelm_config_t* first = qelm_config_new();
  qelm_config_free(first);
  EXPECT_EQ(object_of(h::kConfig, first), nullptr);
  qelm_config_t* second = qelm_config_new();  // may reuse the freed slot
  qelm_config_free(first);                    // stale: must not free `second`
  // If the slot was reused, first and second may share it, yet the stale token must still not
  // match the new object.
  EXPECT_NE(object_of(h::kConfig, second), nullptr);

  qelm_cache_config_t* cache = qelm_cache_config_new();
  qelm_config_free(reinterpret_cast<qelm_config_t*>(cache));  // another kind
  qelm_queue_config_free(reinterpret_cast<qelm_queue_config_t*>(cache));
  // The wrong-kind lookup fails while the right one below succeeds, so neither mismatched free
  // removed the cache config.
  EXPECT_EQ(object_of(h::kConfig, cache), nullptr);
  EXPECT_NE(object_of(h::kCacheConfig, cache), nullptr);

  // The address of a local variable must be rejected by lookup alone: really freeing it would
  // corrupt memory.
  int local = 0;  // an address the library never returned
  qelm_config_free(reinterpret_cast<qelm_config_t*>(&local));
  EXPECT_EQ(qelm_config_get_string(reinterpret_cast<qelm_config_t*>(&local), "k"), nullptr);

  // The two are second and cache; none of the stale, mismatched or foreign frees changed the
  // count.
  EXPECT_EQ(table.size(), before + 2);
  qelm_cache_config_free(cache);
  qelm_config_free(second);
  EXPECT_EQ(table.size(), before);
}
}  // namespace
