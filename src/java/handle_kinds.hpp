#pragma once
// The kinds of the handles the Java classes hold; each is named as the Java
// messages name it ("invalid QELMConfig handle").

#include "app/app_runtime.hpp"
#include "auth/auth_config.hpp"
#include "auth/auth_module.hpp"
#include "auth/jwt.hpp"
#include "c_api/handle_table.hpp"
#include "cache/config.hpp"
#include "cache/records.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "database/config.hpp"
#include "device/config.hpp"
#include "fs/file_system.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_config.hpp"
#include "hooks/hook_bus.hpp"
#include "log/logger.hpp"
#include "module_rpc/module_rpc.hpp"
#include "observability/observability_config.hpp"
#include "queue/config.hpp"
#include "queue/manager.hpp"
#include "service_mesh/service_mesh.hpp"
#include "validation/result.hpp"
#include "validation/validator.hpp"

namespace qelm::java {

// The Java cache module: a copy of the configuration it was made from; it
// opens no backend.
struct JavaCacheModule {
  QELMCacheConfig config;
};

template <class T>
using Kind = handles::HandleKind<T>;

inline constexpr Kind<QELMAppBuilder> kAppBuilder{"QELMAppBuilder"};
inline constexpr Kind<QELMAppRuntime> kAppRuntime{"QELMAppRuntime"};
inline constexpr Kind<QELMConfig> kConfig{"QELMConfig"};
inline constexpr Kind<QELMError> kError{"QELMError"};
inline constexpr Kind<QELMAuthConfig> kAuthConfig{"QELMAuthConfig"};
inline constexpr Kind<QELMAuthModule> kAuthModule{"QELMAuthModule"};
inline constexpr Kind<QELMJWTManager> kJwtManager{"QELMJWTManager"};
inline constexpr Kind<QELMCacheConfig> kCacheConfig{"QELMCacheConfig"};
inline constexpr Kind<JavaCacheModule> kCacheModule{"QELMCacheModule"};
inline constexpr Kind<QELMCacheStats> kCacheStats{"QELMCacheStats"};
inline constexpr Kind<QELMConfigManager> kConfigManager{"QELMConfigManager"};
inline constexpr Kind<QELMDatabaseConfig> kDatabaseConfig{"QELMDatabaseConfig"};
inline constexpr Kind<QELMDeviceControlConfig> kDeviceControlConfig{"QELMDeviceControlConfig"};
inline constexpr Kind<QELMDeviceControlModule> kDeviceControlModule{"QELMDeviceControlModule"};
inline constexpr Kind<QELMFileSystem> kFileSystem{"QELMFileSystem"};
inline constexpr Kind<QELMGatewayConfig> kGatewayConfig{"QELMGatewayConfig"};
inline constexpr Kind<QELMGateway> kGateway{"QELMGateway"};
inline constexpr Kind<QELMHookBus> kHookBus{"QELMHookBus"};
inline constexpr Kind<QELMLogger> kLogger{"QELMLogger"};
inline constexpr Kind<QELMModuleRPC> kModuleRpc{"QELMModuleRPC"};
inline constexpr Kind<QELMObservabilityConfig> kObservabilityConfig{"QELMObservabilityConfig"};
inline constexpr Kind<QELMObservabilityModule> kObservabilityModule{"QELMObservabilityModule"};
inline constexpr Kind<QELMQueueConfig> kQueueConfig{"QELMQueueConfig"};
inline constexpr Kind<QELMQueueModule> kQueueModule{"QELMQueueModule"};
inline constexpr Kind<QELMServiceMeshConfig> kServiceMeshConfig{"QELMServiceMeshConfig"};
inline constexpr Kind<QELMServiceMesh> kServiceMesh{"QELMServiceMesh"};
inline constexpr Kind<QELMValidationResult> kValidationResult{"QELMValidationResult"};
inline constexpr Kind<QELMValidatorBuilder> kValidatorBuilder{"QELMValidatorBuilder"};
inline constexpr Kind<QELMValidator> kValidator{"QELMValidator"};

}  // namespace qelm::java
