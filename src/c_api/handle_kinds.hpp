// The kinds of handle that the Java and C faces hand out, one constant per
// object type, shared by both faces. A kind's name is the class named in
// "invalid <name> handle". Types are only declared here; the code that makes
// or reads a handle includes the type's own header.
#pragma once

#include "c_api/handle_table.hpp"

namespace qelm {
class QELMAppBuilder;
class QELMAppRuntime;
class QELMAuthModule;
class QELMConfig;
class QELMConfigManager;
class QELMDevice;
class QELMDeviceControlModule;
class QELMError;
class QELMFileSystem;
class QELMGateway;
class QELMHookBus;
class QELMJWTManager;
class QELMLogger;
class QELMMemoryBackend;
class QELMObservabilityModule;
class QELMPermissionManager;
class QELMQueueModule;
class QELMServiceMesh;
class QELMSessionManager;
class QELMValidator;
class QELMValidatorBuilder;
struct QELMAuthConfig;
struct QELMCacheConfig;
struct QELMCacheStats;
struct QELMDatabaseConfig;
struct QELMGatewayConfig;
struct QELMLogConfig;
struct QELMModuleRPC;
struct QELMObservabilityConfig;
struct QELMProtocolConfig;
struct QELMQueueConfig;
struct QELMServiceMeshConfig;
struct QELMValidationResult;
struct QELMWSServerConfig;
}  // namespace qelm

namespace qelm::handles {

// Reached from Java and C.
inline constexpr HandleKind<QELMAppBuilder> kAppBuilder{"QELMAppBuilder"};
inline constexpr HandleKind<QELMAuthConfig> kAuthConfig{"QELMAuthConfig"};
inline constexpr HandleKind<QELMCacheConfig> kCacheConfig{"QELMCacheConfig"};
inline constexpr HandleKind<QELMConfig> kConfig{"QELMConfig"};
inline constexpr HandleKind<QELMDatabaseConfig> kDatabaseConfig{"QELMDatabaseConfig"};
inline constexpr HandleKind<QELMFileSystem> kFileSystem{"QELMFileSystem"};
inline constexpr HandleKind<QELMGatewayConfig> kGatewayConfig{"QELMGatewayConfig"};
inline constexpr HandleKind<QELMHookBus> kHookBus{"QELMHookBus"};
inline constexpr HandleKind<QELMModuleRPC> kModuleRPC{"QELMModuleRPC"};
inline constexpr HandleKind<QELMQueueConfig> kQueueConfig{"QELMQueueConfig"};
inline constexpr HandleKind<QELMValidationResult> kValidationResult{"QELMValidationResult"};

// Java only.
inline constexpr HandleKind<QELMAppRuntime> kAppRuntime{"QELMAppRuntime"};
inline constexpr HandleKind<QELMError> kError{"QELMError"};
inline constexpr HandleKind<QELMAuthModule> kAuthModule{"QELMAuthModule"};
// A cache module handle holds its own copy of a cache configuration.
inline constexpr HandleKind<QELMCacheConfig> kCacheModule{"QELMCacheModule"};
inline constexpr HandleKind<QELMCacheStats> kCacheStats{"QELMCacheStats"};
inline constexpr HandleKind<QELMConfigManager> kConfigManager{"QELMConfigManager"};
inline constexpr HandleKind<QELMDeviceControlModule> kDeviceControlModule{"QELMDeviceControlModule"};
inline constexpr HandleKind<QELMGateway> kGateway{"QELMGateway"};
inline constexpr HandleKind<QELMLogger> kLogger{"QELMLogger"};
inline constexpr HandleKind<QELMObservabilityModule> kObservabilityModule{"QELMObservabilityModule"};
inline constexpr HandleKind<QELMQueueModule> kQueueModule{"QELMQueueModule"};
inline constexpr HandleKind<QELMServiceMesh> kServiceMesh{"QELMServiceMesh"};
inline constexpr HandleKind<QELMValidatorBuilder> kValidatorBuilder{"QELMValidatorBuilder"};
// What a validator builder's `build` turns it into; freed by the builder's `free0`.
inline constexpr HandleKind<QELMValidator> kValidator{"QELMValidator"};

// C only.
inline constexpr HandleKind<QELMDevice> kDevice{"QELMDevice"};
inline constexpr HandleKind<QELMJWTManager> kJWTManager{"QELMJWTManager"};
inline constexpr HandleKind<QELMLogConfig> kLogConfig{"QELMLogConfig"};
inline constexpr HandleKind<QELMMemoryBackend> kMemoryCache{"QELMMemoryBackend"};
inline constexpr HandleKind<QELMObservabilityConfig> kObservabilityConfig{"QELMObservabilityConfig"};
inline constexpr HandleKind<QELMPermissionManager> kPermissionManager{"QELMPermissionManager"};
inline constexpr HandleKind<QELMProtocolConfig> kProtocolConfig{"QELMProtocolConfig"};
inline constexpr HandleKind<QELMServiceMeshConfig> kServiceMeshConfig{"QELMServiceMeshConfig"};
inline constexpr HandleKind<QELMSessionManager> kSessionManager{"QELMSessionManager"};
inline constexpr HandleKind<QELMWSServerConfig> kWSServerConfig{"QELMWSServerConfig"};

}  // namespace qelm::handles
