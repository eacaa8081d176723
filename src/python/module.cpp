// The extension module `qelm`: its definition and the registration order of
// every class, top level and submodules. A class is registered in each of its
// places once its glue file declares it; until then its places are skipped.

#include "python/bind/bind.hpp"

namespace {

// Top level, in order; QELMHealthSummary and QELMTrafficManager stand twice.
constexpr const char* kTopLevel[] = {
    "QELMAppBuilder", "QELMAppRuntime", "QELMConfig", "QELMConfigManager", "QELMError", "QELMServiceContext",
    "QELMPythonModule", "QELMPythonModuleAdapter", "QELMPythonServiceModule", "QELMPythonAsyncServiceModule",
    "QELMLogger", "QELMLogConfig", "QELMLogLevel", "QELMFileSystem", "QELMHookBus", "QELMHookEvent",
    "QELMHookKind", "QELMModulePhase", "QELMLockError", "QELMHealthStatus", "QELMHealthCheckResult",
    "QELMHealthCheckConfig", "QELMHealthReport", "QELMHealthCheckType", "QELMHealthSummary",
    "QELMTrafficManager", "QELMLifecycleObserver", "QELMLogAnalyticsModule", "QELMCacheModule",
    "QELMCacheManager", "QELMCacheConfig", "QELMCacheBackendType", "QELMCachePolicy", "QELMCacheStats",
    "QELMCachedValue", "QELMCacheEvent", "QELMQueueModule", "QELMQueueConfig", "QELMQueueManager",
    "QELMQueueMessage", "QELMQueueStats", "QELMQueueBackendType", "QELMRetryPolicy", "QELMDeadLetterConfig",
    "QELMGateway", "QELMGatewayConfig", "QELMRouter", "QELMRoute", "QELMRateLimiter", "QELMRateLimitConfig",
    "QELMRateLimitStats", "QELMSlidingWindowRateLimiter", "QELMCircuitBreaker", "QELMCircuitBreakerConfig",
    "QELMCircuitBreakerState", "QELMCircuitBreakerMetrics", "QELMBackendServer",
    "QELMLoadBalancerServerStats", "QELMLoadBalancer", "QELMLoadBalancerStrategy", "QELMServiceMesh",
    "QELMServiceMeshConfig", "QELMServiceDiscovery", "QELMServiceInstance", "QELMServiceStatus",
    "QELMServiceMeshStats", "QELMServiceEndpoint", "QELMServiceHealthStatus", "QELMHealthChecker",
    "QELMHealthSummary", "QELMTrafficManager", "QELMTrafficRoute", "QELMMatchCriteria", "QELMRouteAction",
    "QELMWeightedDestination", "QELMAuthModule", "QELMAuthConfig", "QELMJWTManager", "QELMJWTClaims",
    "QELMJWTValidationOptions", "QELMSessionManager", "QELMSession", "QELMPermissionManager",
    "QELMOAuthManager", "QELMOAuthToken", "QELMOAuthUserInfo", "QELMOAuthProvider", "QELMPermission",
    "QELMRole", "QELMJWTRevocationList", "QELMRevokedTokenInfo", "QELMObservabilityModule",
    "QELMObservabilityConfig", "QELMMetricsRegistry", "QELMTracer", "QELMMetricType", "QELMMetricConfig",
    "QELMMetricSample", "QELMMetric", "QELMObservabilityData", "QELMSystemMetricsCollector",
    "QELMSystemMetrics", "QELMCPUMetrics", "QELMMemoryMetrics", "QELMDiskMetrics", "QELMNetworkMetrics",
    "QELMValidationError", "QELMValidationResult", "QELMValidationSeverity", "QELMValidatorBuilder",
    "QELMValidationRunner", "QELMSanitizer", "QELMSanitizationConfig", "QELMSchemaValidator",
    "QELMValidationModule", "QELMProtocolManager", "QELMProtocolType", "QELMProtocolConfig",
    "QELMProtocolStatus", "QELMProtocolStats", "QELMConnectionState", "QELMConnectionStats",
    "QELMProtocolHealth", "QELMFrame", "QELMFrameHeader", "QELMFrameType", "QELMConnectionInfo",
    "QELMMessageFlags", "QELMSecurityLevel", "QELMFrameParser", "QELMFrameBuilder", "QELMDatabaseConfig",
    "QELMDatabasePool", "QELMDBRow", "QELMDBResult", "QELMPyORMRepository", "QELMGrpcConfig",
    "QELMGrpcStats", "QELMGrpcServiceRegistryPy", "QELMGrpcServerPy", "QELMGrpcClientPy",
    "QELMWSServerConfig", "QELMWSEvent", "QELMWSSessionInfo", "QELMWSServerStats", "QELMWSPythonHandler",
    "QELMWSSessionManagerPy", "QELMWSServerPy", "QELMWSClientConfig", "QELMWSClientStats", "QELMWSClientPy",
    "QELMModuleRPC", "QELMModuleClient", "QELMModuleEndpoint", "QELMMethodCall", "QELMMethodResponse",
    "QELMDeviceControlModule", "QELMDevice", "QELMDeviceType", "QELMDeviceStatus", "QELMDeviceCapabilities",
    "QELMDeviceHealthMetrics", "QELMDeviceController", "QELMDeviceConfig", "QELMDeviceControlConfig",
    "QELMDeviceSchedulingConfig", "QELMNetworkDeviceInfo", "QELMDiscoveryResult", "QELMResourceRequest",
    "QELMResourceAllocation", "QELMRequestSlaClass", "QELMResourceWeights", "QELMAffinityRules",
    "QELMResourcePoolStatus", "QELMResourcePool", "QELMResourcePoolConfig", "QELMResourcePoolStatistics",
    "QELMResourcePoolManager", "QELMConnectionPoolStatistics", "QELMResourceScheduler",
    "QELMDeviceScheduler", "QELMSchedulingPolicy", "QELMAllocationRecord", "QELMAllocationRequest",
    "QELMAllocationStatistics", "QELMDeviceTypeStatistics", "QELMSchedulingRecommendation",
    "QELMSchedulingRecommendationType", "QELMDeviceDiscoveryEngine", "QELMDatabaseMigration",
};

// Follows the order of the top-level run from QELMDeviceControlModule to
// QELMDeviceDiscoveryEngine, with one difference: QELMResourcePoolStatus has a place at the top
// level only.
constexpr const char* kDevice[] = {
    "QELMDeviceControlModule", "QELMDevice", "QELMDeviceType", "QELMDeviceStatus", "QELMDeviceCapabilities",
    "QELMDeviceHealthMetrics", "QELMDeviceController", "QELMDeviceConfig", "QELMDeviceControlConfig",
    "QELMDeviceSchedulingConfig", "QELMNetworkDeviceInfo", "QELMDiscoveryResult", "QELMResourceRequest",
    "QELMResourceAllocation", "QELMRequestSlaClass", "QELMResourceWeights", "QELMAffinityRules",
    "QELMResourcePool", "QELMResourcePoolConfig", "QELMResourcePoolStatistics", "QELMResourcePoolManager",
    "QELMConnectionPoolStatistics", "QELMResourceScheduler", "QELMDeviceScheduler", "QELMSchedulingPolicy",
    "QELMAllocationRecord", "QELMAllocationRequest", "QELMAllocationStatistics", "QELMDeviceTypeStatistics",
    "QELMSchedulingRecommendation", "QELMSchedulingRecommendationType", "QELMDeviceDiscoveryEngine",
};

// The same eight names in the same order as at the top level. A new cache class needs an entry in
// both lists to be reachable from both places, since neither list is derived from the other.
constexpr const char* kCache[] = {
    "QELMCacheModule", "QELMCacheManager", "QELMCacheConfig", "QELMCacheBackendType", "QELMCachePolicy",
    "QELMCacheStats", "QELMCachedValue", "QELMCacheEvent",
};

// A list of one, so that the file system class has a submodule like the other areas. At the top
// level it stands right after the logging classes.
constexpr const char* kFs[] = {
    "QELMFileSystem",
};

// The kind and the phase come before the event and the bus here, whereas the top level begins with
// the bus. The two orders are independent, so sorting one to match the other changes the
// registration order.
constexpr const char* kHooks[] = {
    "QELMHookKind", "QELMModulePhase", "QELMHookEvent", "QELMHookBus",
};

// All fifteen classes have their glue in observability.cpp. QELMObservabilityData comes third
// here, while the top level has it after QELMMetric.
constexpr const char* kObservability[] = {
    "QELMObservabilityModule", "QELMObservabilityConfig", "QELMObservabilityData", "QELMMetricsRegistry",
    "QELMTracer", "QELMMetricType", "QELMMetricConfig", "QELMMetricSample", "QELMMetric",
    "QELMSystemMetricsCollector", "QELMSystemMetrics", "QELMCPUMetrics", "QELMMemoryMetrics",
    "QELMDiskMetrics", "QELMNetworkMetrics",
};

// Matches the top-level run of queue classes name for name, including the retry and dead letter
// settings.
constexpr const char* kQueue[] = {
    "QELMQueueModule", "QELMQueueConfig", "QELMQueueManager", "QELMQueueMessage", "QELMQueueStats",
    "QELMQueueBackendType", "QELMRetryPolicy", "QELMDeadLetterConfig",
};

// QELMRoute comes before QELMRouter here and after it at the top level; the remaining names keep
// the same order in both.
constexpr const char* kGateway[] = {
    "QELMGateway", "QELMGatewayConfig", "QELMRoute", "QELMRouter", "QELMRateLimiter", "QELMRateLimitConfig",
    "QELMRateLimitStats", "QELMSlidingWindowRateLimiter", "QELMCircuitBreaker", "QELMCircuitBreakerConfig",
    "QELMCircuitBreakerState", "QELMCircuitBreakerMetrics", "QELMBackendServer",
    "QELMLoadBalancerServerStats", "QELMLoadBalancer", "QELMLoadBalancerStrategy",
};

// QELMHealthCheckType is listed here although its top-level place is among the health classes,
// away from the mesh. QELMHealthSummary and QELMTrafficManager stand once in this list; of their
// two top-level places, the second is the one inside the mesh run.
constexpr const char* kServiceMesh[] = {
    "QELMServiceMesh", "QELMServiceMeshConfig", "QELMServiceDiscovery", "QELMServiceInstance",
    "QELMServiceStatus", "QELMServiceMeshStats", "QELMServiceEndpoint", "QELMServiceHealthStatus",
    "QELMHealthChecker", "QELMHealthSummary", "QELMHealthCheckType", "QELMTrafficManager",
    "QELMTrafficRoute", "QELMMatchCriteria", "QELMRouteAction", "QELMWeightedDestination",
};

// QELMPermission and QELMRole follow the permission manager directly here, while at the top level
// the four OAuth classes come between them. The glue for the JWT classes and QELMAuthConfig is in
// jwt.cpp, and that for the OAuth classes in oauth.cpp.
constexpr const char* kAuth[] = {
    "QELMAuthModule", "QELMAuthConfig", "QELMJWTManager", "QELMJWTClaims", "QELMJWTValidationOptions",
    "QELMSessionManager", "QELMSession", "QELMPermissionManager", "QELMPermission", "QELMRole",
    "QELMOAuthManager", "QELMOAuthToken", "QELMOAuthUserInfo", "QELMOAuthProvider", "QELMJWTRevocationList",
    "QELMRevokedTokenInfo",
};

// The only submodule list with names that the top level lacks: the twelve without the QELM prefix,
// from ColumnDefinition to JoinType, are reachable through this submodule alone. In the other
// direction, QELMDatabasePool and QELMDatabaseMigration are listed only at the top level. Neither
// list can therefore be rebuilt from the other.
constexpr const char* kDatabase[] = {
    "QELMDatabaseConfig", "QELMDBRow", "QELMDBResult", "ColumnDefinition", "IndexDefinition",
    "ForeignKeyDefinition", "TableDefinition", "ComparisonOperator", "LogicalOperator", "Criteria",
    "JoinClause", "SortOrder", "Pagination", "QueryBuilder", "JoinType", "QELMPyORMRepository",
};

// Same names and order as the top-level validation run, with the module class last rather than
// first as in most other areas.
constexpr const char* kValidation[] = {
    "QELMValidationError", "QELMValidationResult", "QELMValidationSeverity", "QELMValidatorBuilder",
    "QELMValidationRunner", "QELMSanitizer", "QELMSanitizationConfig", "QELMSchemaValidator",
    "QELMValidationModule",
};

// Same sixteen names and order as at the top level. The connection and frame classes belong to
// this submodule too, although their names do not mention the protocol.
constexpr const char* kProtocol[] = {
    "QELMProtocolManager", "QELMProtocolType", "QELMProtocolConfig", "QELMProtocolStatus",
    "QELMProtocolStats", "QELMConnectionState", "QELMConnectionStats", "QELMProtocolHealth", "QELMFrame",
    "QELMFrameHeader", "QELMFrameType", "QELMConnectionInfo", "QELMMessageFlags", "QELMSecurityLevel",
    "QELMFrameParser", "QELMFrameBuilder",
};

// The names ending in Py are spelled as in the top-level list. An entry has to match the name
// under which a glue file declares its class, because that name is what links the two.
constexpr const char* kGrpc[] = {
    "QELMGrpcConfig", "QELMGrpcStats", "QELMGrpcServiceRegistryPy", "QELMGrpcServerPy", "QELMGrpcClientPy",
};

// Server classes first, then the client ones, in the same order as at the top level.
constexpr const char* kWs[] = {
    "QELMWSServerConfig", "QELMWSEvent", "QELMWSSessionInfo", "QELMWSServerStats", "QELMWSPythonHandler",
    "QELMWSSessionManagerPy", "QELMWSServerPy", "QELMWSClientConfig", "QELMWSClientStats", "QELMWSClientPy",
};

// Pairs each submodule's Python name with its class list, in registration order. A list that is
// not entered here gives no submodule. Some areas have none and are found at the top level only,
// among them logging, the application classes and module RPC.
constexpr qelm::py::SubmoduleLayout kSubmodules[] = {
    {"device", kDevice},
    {"cache", kCache},
    {"fs", kFs},
    {"hooks", kHooks},
    {"observability", kObservability},
    {"queue", kQueue},
    {"gateway", kGateway},
    {"service_mesh", kServiceMesh},
    {"auth", kAuth},
    {"database", kDatabase},
    {"validation", kValidation},
    {"protocol", kProtocol},
    {"grpc", kGrpc},
    {"ws", kWs},
};

// Not const, because Python writes to the definition when it creates the module, and it must live
// as long as the module does. The zero is the size of per-module state, so none is reserved, and
// the null method table means that the module has no functions of its own through this record.
PyModuleDef qelm_module = {
    PyModuleDef_HEAD_INIT,
    "qelm",
    "Initialize the Python module",
    0,
    nullptr,
};

// Built at the first call and not among the global initializers, so it does not depend on the
// order in which the globals of the different files are set up. Later calls return the same
// object.
qelm::py::ExtensionModule& extension() {
  // The layout is put together from arrays with static storage, which outlive every use of the
  // module object.
  static qelm::py::ExtensionModule module(qelm_module, qelm::py::ModuleLayout{kTopLevel, kSubmodules});
  return module;
}

}  // namespace

// Python finds this function by its name, which has to be PyInit_ followed by the module name;
// renaming the module means changing this, the definition above and the name of the built library
// together.
PyMODINIT_FUNC PyInit_qelm(void) { return extension().init(); }
