// The C functions. Each object lives in the process-wide handle table; the
// pointer a caller holds is its token. No C++ exception leaves a function:
// anything thrown (bad_alloc included) becomes NULL or nothing.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_runtime.hpp"
#include "auth/auth_config.hpp"
#include "auth/jwt.hpp"
#include "auth/permissions.hpp"
#include "auth/session.hpp"
#include "c_api/c_handles.hpp"
#include "c_api/handle_kinds.hpp"
#include "cache/backends/memory_backend.hpp"
#include "cache/config.hpp"
#include "config/config.hpp"
#include "core/utf8.hpp"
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
#include "validation/result.hpp"
#include "ws/mod/records.hpp"

namespace {
namespace h = qelm::handles;
using qelm::c_api::pointer_of;
using qelm::c_api::token_of;

// Reported by qelm_version as a fresh copy, so C callers never hold a pointer to this constant.
constexpr std::string_view kVersion = "0.1.8-beta.3";

char* new_c_string(std::string_view text) {
  // One byte more than the text for the terminator: the 12 characters of the version take 13
  // bytes. It uses malloc because qelm_string_free releases with free; the two must stay paired.
  // An empty text still gives a valid one-byte string, so NULL means failure, not emptiness.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// The text of a C argument; nothing for NULL or text that is not UTF-8.
const char* utf8_argument(const char* text) {
  // Hands back the caller's own pointer, not a copy, so it is good only while the caller's buffer
  // is; functions that keep the text must copy it. An empty string passes this check.
  if (!text || !qelm::is_valid_utf8(text)) return nullptr;
  return text;
}

// Registers what `make` builds (a null result registers nothing).
template <class Opaque, class T, class Make>
Opaque* new_handle(const h::HandleKind<T>& kind, Make&& make) noexcept {
  // T comes from the kind and Opaque is named by the caller, so the compiler checks the object
  // against its kind but not the opaque C type against either. The catch covers building the
  // object as well as inserting it; since the function is noexcept, an exception getting past it
  // would end the process. C callers see NULL for both a refusal and an exception.
  try {
    std::shared_ptr<T> object = make();
    if (!object) return nullptr;
    // The C side gets the table's token dressed as a pointer, not the object's address, so it must
    // go back through the matching free function and never to free().
    return pointer_of<Opaque>(h::HandleTable::instance().insert(kind, std::move(object)));
  } catch (...) {
    return nullptr;
  }
}

template <class Opaque, class T>
Opaque* new_default(const h::HandleKind<T>& kind) noexcept {
  // For types whose default constructor already gives the wanted starting state; those that need a
  // factory or arguments call new_handle with their own lambda.
  return new_handle<Opaque>(kind, [] { return std::make_shared<T>(); });
}

template <class T>
void free_handle(const h::HandleKind<T>& kind, const void* pointer) noexcept {
  // NULL is ignored, as free() does. The kind goes along with the token, so each free function
  // must name the same kind constant as its constructor function.
  if (pointer) h::HandleTable::instance().release(kind, token_of(pointer));
}

qelm::QELMDeviceType device_type_of(std::uint32_t number) {
  using T = qelm::QELMDeviceType;
  // Tested before the cast, so a number above Actuator turns into Custom instead of an enum value
  // outside the known ones. Numbers up to Actuator are cast as they are, which makes the
  // enumerators' order part of the C interface: a type added after Actuator would come out as
  // Custom until this bound moves.
  return number <= static_cast<std::uint32_t>(T::Actuator) ? static_cast<T>(number) : T::Custom;
}
}  // namespace

extern "C" {

// There is no global state to set up, so it reports success whether or not it was called before.
int qelm_init(void) noexcept { return 0; }
// Frees nothing: handles still held stay in the table until their own free functions are called.
void qelm_cleanup(void) noexcept {}
char* qelm_version(void) noexcept { return new_c_string(kVersion); }
// For strings returned by this interface, which come from malloc; NULL is fine, as free ignores
// it.
void qelm_string_free(char* s) noexcept { std::free(s); }

qelm_app_builder_t* qelm_app_builder_new(void) noexcept { return new_default<qelm_app_builder_t>(h::kAppBuilder); }
void qelm_app_builder_free(qelm_app_builder_t* builder) noexcept { free_handle(h::kAppBuilder, builder); }

qelm_auth_config_t* qelm_auth_config_new(void) noexcept {
  // Starts from the type's default_config() rather than its plain default constructor, so changes
  // to that factory reach C callers too.
  return new_handle<qelm_auth_config_t>(
      h::kAuthConfig, [] { return std::make_shared<qelm::QELMAuthConfig>(qelm::QELMAuthConfig::default_config()); });
}
void qelm_auth_config_free(qelm_auth_config_t* config) noexcept { free_handle(h::kAuthConfig, config); }

qelm_cache_config_t* qelm_cache_config_new(void) noexcept {
  return new_handle<qelm_cache_config_t>(
      h::kCacheConfig, [] { return std::make_shared<qelm::QELMCacheConfig>(qelm::QELMCacheConfig::default_config()); });
}
void qelm_cache_config_free(qelm_cache_config_t* config) noexcept { free_handle(h::kCacheConfig, config); }

qelm_config_t* qelm_config_new(void) noexcept { return new_default<qelm_config_t>(h::kConfig); }
void qelm_config_free(qelm_config_t* config) noexcept { free_handle(h::kConfig, config); }

char* qelm_config_get_string(const qelm_config_t* config, const char* key) noexcept {
  try {
    // NULL covers every failure alike: no config, a missing or non-UTF-8 key, a handle that is not
    // found, no string under the key, or no memory. A caller cannot tell which it was.
    if (!config) return nullptr;
    const char* text = utf8_argument(key);
    if (!text) return nullptr;
    const auto map = h::HandleTable::instance().find(h::kConfig, token_of(config));
    if (!map) return nullptr;
    const std::string* value = map->get_str(text);
    // A C string ends at its first zero byte, so a value such as "ab\0cd" would reach the caller
    // silently cut to "ab"; it is refused instead. An empty value is returned as an empty string.
    if (!value || value->find('\0') != std::string::npos) return nullptr;
    // Copied out of the config, so the result stays valid after the config is freed and is
    // released separately with qelm_string_free.
    return new_c_string(*value);
  } catch (...) {
    return nullptr;
  }
}

qelm_database_config_t* qelm_database_config_new(void) noexcept {
  // The C interface offers only the postgres() preset as a starting point.
  return new_handle<qelm_database_config_t>(h::kDatabaseConfig, [] {
    return std::make_shared<qelm::QELMDatabaseConfig>(qelm::QELMDatabaseConfig::postgres());
  });
}
void qelm_database_config_free(qelm_database_config_t* config) noexcept { free_handle(h::kDatabaseConfig, config); }

qelm_device_t* qelm_device_new(const char* name, uint32_t device_type) noexcept {
  // Capturing by reference is fine here because new_handle runs the lambda before it returns,
  // while the parameters still exist. The return type is spelled out since the branches return
  // nullptr and a shared_ptr.
  return new_handle<qelm_device_t>(h::kDevice, [&]() -> std::shared_ptr<qelm::QELMDevice> {
    const char* text = utf8_argument(name);
    if (!text) return nullptr;
    // The name is copied into a std::string, so the caller may release its buffer right after the
    // call. An unknown device_type does not fail the call; it becomes Custom.
    return std::make_shared<qelm::QELMDevice>(std::string(text), device_type_of(device_type));
  });
}
void qelm_device_free(qelm_device_t* device) noexcept { free_handle(h::kDevice, device); }

qelm_fs_t* qelm_fs_new_auto(void) noexcept {
  return new_handle<qelm_fs_t>(h::kFileSystem, []() -> std::shared_ptr<qelm::QELMFileSystem> {
    auto fs = qelm::QELMFileSystem::new_auto_root();
    // When no root can be set up the error is dropped and the caller gets NULL; no handle is
    // registered.
    if (!fs) return nullptr;
    return std::make_shared<qelm::QELMFileSystem>(std::move(*fs));
  });
}
void qelm_fs_free(qelm_fs_t* fs) noexcept { free_handle(h::kFileSystem, fs); }

qelm_gateway_config_t* qelm_gateway_config_new(void) noexcept {
  return new_default<qelm_gateway_config_t>(h::kGatewayConfig);
}
void qelm_gateway_config_free(qelm_gateway_config_t* config) noexcept { free_handle(h::kGatewayConfig, config); }

qelm_hook_bus_t* qelm_hook_bus_new(void) noexcept { return new_default<qelm_hook_bus_t>(h::kHookBus); }
void qelm_hook_bus_free(qelm_hook_bus_t* bus) noexcept { free_handle(h::kHookBus, bus); }

qelm_jwt_manager_t* qelm_jwt_manager_new(const char* secret, uint64_t expiry_secs) noexcept {
  return new_handle<qelm_jwt_manager_t>(h::kJWTManager, [&]() -> std::shared_ptr<qelm::QELMJWTManager> {
    const char* text = utf8_argument(secret);
    if (!text) return nullptr;
    // The secret is read up to its first zero byte, so keys holding raw binary data cannot be
    // passed this way. The expiry is handed on in seconds, unchanged.
    auto manager = qelm::QELMJWTManager::create(text, expiry_secs);  // refuses an empty secret
    if (!manager) return nullptr;
    return std::make_shared<qelm::QELMJWTManager>(std::move(*manager));
  });
}
void qelm_jwt_manager_free(qelm_jwt_manager_t* manager) noexcept { free_handle(h::kJWTManager, manager); }

qelm_log_config_t* qelm_log_config_new(void) noexcept { return new_default<qelm_log_config_t>(h::kLogConfig); }
void qelm_log_config_free(qelm_log_config_t* config) noexcept { free_handle(h::kLogConfig, config); }

// The handle type says memory cache, but the object behind it is the kind's QELMMemoryBackend,
// built with its default settings.
qelm_memory_cache_t* qelm_memory_cache_new(void) noexcept { return new_default<qelm_memory_cache_t>(h::kMemoryCache); }
void qelm_memory_cache_free(qelm_memory_cache_t* cache) noexcept { free_handle(h::kMemoryCache, cache); }

qelm_module_rpc_t* qelm_module_rpc_new(void) noexcept { return new_default<qelm_module_rpc_t>(h::kModuleRPC); }
void qelm_module_rpc_free(qelm_module_rpc_t* rpc) noexcept { free_handle(h::kModuleRPC, rpc); }

qelm_observability_config_t* qelm_observability_config_new(void) noexcept {
  return new_default<qelm_observability_config_t>(h::kObservabilityConfig);
}
void qelm_observability_config_free(qelm_observability_config_t* config) noexcept {
  free_handle(h::kObservabilityConfig, config);
}

qelm_permission_manager_t* qelm_permission_manager_new(void) noexcept {
  return new_default<qelm_permission_manager_t>(h::kPermissionManager);
}
void qelm_permission_manager_free(qelm_permission_manager_t* manager) noexcept {
  free_handle(h::kPermissionManager, manager);
}

qelm_protocol_config_t* qelm_protocol_config_new(void) noexcept {
  return new_default<qelm_protocol_config_t>(h::kProtocolConfig);
}
void qelm_protocol_config_free(qelm_protocol_config_t* config) noexcept { free_handle(h::kProtocolConfig, config); }

qelm_queue_config_t* qelm_queue_config_new(void) noexcept { return new_default<qelm_queue_config_t>(h::kQueueConfig); }
void qelm_queue_config_free(qelm_queue_config_t* config) noexcept { free_handle(h::kQueueConfig, config); }

qelm_service_mesh_config_t* qelm_service_mesh_config_new(void) noexcept {
  return new_default<qelm_service_mesh_config_t>(h::kServiceMeshConfig);
}
void qelm_service_mesh_config_free(qelm_service_mesh_config_t* config) noexcept {
  free_handle(h::kServiceMeshConfig, config);
}

qelm_session_manager_t* qelm_session_manager_new(uint64_t session_timeout_secs) noexcept {
  return new_handle<qelm_session_manager_t>(
      h::kSessionManager, [&] { return std::make_shared<qelm::QELMSessionManager>(session_timeout_secs); });
}
void qelm_session_manager_free(qelm_session_manager_t* manager) noexcept { free_handle(h::kSessionManager, manager); }

qelm_validation_result_t* qelm_validation_result_valid(void) noexcept {
  return new_handle<qelm_validation_result_t>(h::kValidationResult, [] {
    // Wraps the result of success(); C callers have no function here to make a failed one.
    return std::make_shared<qelm::QELMValidationResult>(qelm::QELMValidationResult::success());
  });
}
void qelm_validation_result_free(qelm_validation_result_t* result) noexcept {
  free_handle(h::kValidationResult, result);
}

qelm_ws_server_config_t* qelm_ws_server_config_new(void) noexcept {
  // As with the other default-built handles, the caller owns the returned one and gives it back
  // through the free function of the same type.
  return new_default<qelm_ws_server_config_t>(h::kWSServerConfig);
}
void qelm_ws_server_config_free(qelm_ws_server_config_t* config) noexcept { free_handle(h::kWSServerConfig, config); }
}
