// The native methods of com.varkol.qelm and its sub-packages. Each runs in
// java_frame; handles are tokens of the process-wide handle table.

#include <jni.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "java/handle_kinds.hpp"
#include "java/jni_support.hpp"
#include "validation/module.hpp"

using namespace qelm;
using namespace qelm::handles;
using namespace qelm::java;

namespace {

// A file system rooted at the current directory; QELMError when that cannot
// be read.
QELMFileSystem file_system_at_cwd(JNIEnv* env) {
  // The lines below rely on fail_with_error not returning: the result is dereferenced next, and it
  // holds a file system only on success.
  auto fs = QELMFileSystem::new_auto_root();
  if (!fs) fail_with_error(env, fs.error().message());
  return std::move(*fs);
}

// Java passes the backend as a plain int. 1 is Redis and 2 is Hybrid; every other value, 0 and
// negatives included, becomes Memory and raises no error.
QELMCacheBackendType backend_type_from(jint type) {
  switch (type) {
    case 1:
      return QELMCacheBackendType::Redis;
    case 2:
      return QELMCacheBackendType::Hybrid;
    default:
      return QELMCacheBackendType::Memory;
  }
}

// The stub module constructors: the configuration handle is checked, no
// module is made.
template <class T>
jlong stub_module_new(JNIEnv* env, const HandleKind<T>& config_kind, jlong config) {
  // T follows from the kind passed in, so each caller's handle is looked up as its own
  // configuration type. The lookup is made for its check alone: its result is dropped, the
  // configuration stays with its handle, and Java gets 0.
  return java_frame(env, [&]() -> jlong {
    use_handle(env, config_kind, config);
    return 0;
  });
}

}  // namespace

// CLASS is pasted into the JNI symbol, so a class in a sub-package is written with the package in
// front: auth_QELMAuthConfig gives Java_com_varkol_qelm_auth_QELMAuthConfig_free0. The name must
// match the Java class exactly, or the JVM does not find the method. What free_handle returns is
// dropped, so Java is not told whether anything was freed.
#define QELM_JAVA_FREE0(CLASS, KIND)                                                                      \
  extern "C" JNIEXPORT void JNICALL Java_com_varkol_qelm_##CLASS##_free0(JNIEnv*, jclass, jlong handle) { \
    free_handle(KIND, handle);                                                                            \
  }

// Classes whose objects no entry point makes and whose free0 does nothing.
#define QELM_JAVA_STUB_CLASS(CLASS)                                                                     \
  extern "C" JNIEXPORT jlong JNICALL Java_com_varkol_qelm_##CLASS##_new0(JNIEnv*, jclass) { return 0; } \
  extern "C" JNIEXPORT void JNICALL Java_com_varkol_qelm_##CLASS##_free0(JNIEnv*, jclass, jlong) {}

extern "C" {

// com.varkol.qelm.QELMAppBuilder

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_QELMAppBuilder_new0(JNIEnv* env, jclass) {
  // The handle is used up by withConfig or build, which take the builder out of it; free0 is for a
  // builder that goes to neither.
  return java_frame(env, [&] { return make_handle(kAppBuilder); });
}

// Uses up the handle it is given and returns a new one for the extended builder, so the Java side
// must go on with the result and drop the old value.
JNIEXPORT jlong JNICALL Java_com_varkol_qelm_QELMAppBuilder_withConfig(JNIEnv* env, jclass, jlong handle,
                                                                       jstring path) {
  return java_frame(env, [&]() -> jlong {
    const auto held = use_handle(env, kAppBuilder, handle);  // the builder's lock, until it has moved
    // Read before the builder is taken: when the path cannot be read, the builder is still under
    // its old handle.
    std::string text = read_string_argument(env, path, "Failed to get config path");
    // A path holding a NUL byte names no file, but the system call would read
    // it cut at the NUL: it goes in as the empty path, which the load skips as
    // missing (and which still counts as a path given).
    if (text.find('\0') != std::string::npos) text.clear();
    // From here the old handle no longer holds the builder. If with_config fails, no new handle is
    // made either, so the builder is lost and the caller has to start again from new0.
    auto builder = take_handle(env, kAppBuilder, handle);
    auto extended = std::move(*builder).with_config(std::move(text));
    if (!extended) fail_with_error(env, extended.error().message());
    return make_handle(kAppBuilder, std::move(*extended));
  });
}

// Turns a builder into a runtime. The builder's handle is used up whether or not the build
// succeeds; only a success yields a runtime handle, which is of another kind and is freed through
// QELMAppRuntime.
JNIEXPORT jlong JNICALL Java_com_varkol_qelm_QELMAppBuilder_build(JNIEnv* env, jclass, jlong handle) {
  return java_frame(env, [&]() -> jlong {
    auto builder = take_handle(env, kAppBuilder, handle);
    auto runtime = std::move(*builder).build();
    // Lets go of the moved-from builder now, before an error is raised or the runtime gets its
    // handle, and not at the end of the lambda.
    builder.reset();
    if (!runtime) fail_with_error(env, runtime.error().message());
    return make_handle(kAppRuntime, std::move(*runtime));
  });
}

// After withConfig, the handle to free is the one it returned, not the one passed to it.
QELM_JAVA_FREE0(QELMAppBuilder, kAppBuilder)

// com.varkol.qelm.QELMAppRuntime: cannot be run from Java.

JNIEXPORT jboolean JNICALL Java_com_varkol_qelm_QELMAppRuntime_isRunning(JNIEnv* env, jclass, jlong handle) {
  return java_frame(env, [&]() -> jboolean {
    // The handle is still checked, so a bad one is reported here as in the other methods; the
    // answer for a good one is false.
    use_handle(env, kAppRuntime, handle);
    return JNI_FALSE;
  });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_QELMAppRuntime_shutdown(JNIEnv* env, jclass, jlong handle) {
  // Checks the handle and does nothing to the runtime, which stays in the table until free0.
  java_frame(env, [&] { use_handle(env, kAppRuntime, handle); });
}

QELM_JAVA_FREE0(QELMAppRuntime, kAppRuntime)

// com.varkol.qelm.QELMConfig

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_QELMConfig_new0(JNIEnv* env, jclass) {
  return java_frame(env, [&] { return make_handle(kConfig); });
}

JNIEXPORT jstring JNICALL Java_com_varkol_qelm_QELMConfig_get(JNIEnv* env, jclass, jlong handle, jstring key) {
  return java_frame(env, [&]() -> jstring {
    auto config = use_handle(env, kConfig, handle);
    // Read ahead of the empty check below, so a key that cannot be read is reported even when the
    // config holds nothing.
    const std::string text = read_string_argument(env, key, "Failed to get key");
    // An empty config and a key that is not found both give null, so Java cannot tell them apart.
    if (config->len() == 0) return nullptr;
    const std::string* value = config->get_str(text);
    // The pointer comes from the config itself, so the Java string is made here, while `config`
    // still holds the object.
    return value ? string_result(env, *value) : nullptr;
  });
}

QELM_JAVA_FREE0(QELMConfig, kConfig)

// com.varkol.qelm.QELMError

JNIEXPORT jstring JNICALL Java_com_varkol_qelm_QELMError_getMessage(JNIEnv* env, jclass, jlong handle) {
  // What use_handle returns is a temporary that lives to the end of this expression, so the
  // message is turned into a Java string before the hold on the error ends.
  return java_frame(env, [&] { return string_result(env, use_handle(env, kError, handle)->message()); });
}

QELM_JAVA_FREE0(QELMError, kError)

// com.varkol.qelm.auth

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_auth_QELMAuthConfig_new0(JNIEnv* env, jclass) {
  return java_frame(env, [&] { return make_handle(kAuthConfig, QELMAuthConfig::default_config()); });
}

QELM_JAVA_FREE0(auth_QELMAuthConfig, kAuthConfig)

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_auth_QELMAuthModule_new0(JNIEnv* env, jclass, jlong config) {
  // The configuration keeps its own handle and is freed separately, through QELMAuthConfig.
  return stub_module_new(env, kAuthConfig, config);
}

QELM_JAVA_FREE0(auth_QELMAuthModule, kAuthModule)

JNIEXPORT jstring JNICALL Java_com_varkol_qelm_auth_QELMJWTManager_generateToken(JNIEnv* env, jclass, jlong handle,
                                                                                 jstring) {
  // The string argument is unnamed because it is not read; with a good handle the result is null.
  return java_frame(env, [&]() -> jstring {
    use_handle(env, kJWTManager, handle);
    return nullptr;
  });
}

JNIEXPORT jboolean JNICALL Java_com_varkol_qelm_auth_QELMJWTManager_validateToken(JNIEnv* env, jclass, jlong handle,
                                                                                  jstring) {
  // False comes back for any string, without reading it, so it says nothing about the token
  // itself.
  return java_frame(env, [&]() -> jboolean {
    use_handle(env, kJWTManager, handle);
    return JNI_FALSE;
  });
}

// com.varkol.qelm.cache

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_cache_QELMCacheConfig_new0(JNIEnv* env, jclass) {
  return java_frame(env, [&] { return make_handle(kCacheConfig, QELMCacheConfig::default_config()); });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_cache_QELMCacheConfig_setBackendType(JNIEnv* env, jclass, jlong handle,
                                                                                 jint type) {
  // Changes the object behind the handle in place; the handle stays the same, so Java needs no new
  // one after a setter.
  java_frame(env, [&] { use_handle(env, kCacheConfig, handle)->backend_type = backend_type_from(type); });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_cache_QELMCacheConfig_setDefaultTtlSecs(JNIEnv* env, jclass, jlong handle,
                                                                                    jlong secs) {
  // jlong is signed and the field is not: a negative value wraps, so -1 is stored as
  // 18446744073709551615.
  java_frame(env, [&] { use_handle(env, kCacheConfig, handle)->default_ttl_secs = static_cast<std::uint64_t>(secs); });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_cache_QELMCacheConfig_setEnabled(JNIEnv* env, jclass, jlong handle,
                                                                             jboolean enabled) {
  // jboolean is an unsigned byte, so any value other than 0 counts as true.
  java_frame(env, [&] { use_handle(env, kCacheConfig, handle)->enabled = enabled != 0; });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_cache_QELMCacheConfig_setRedisUrl(JNIEnv* env, jclass, jlong handle,
                                                                              jstring url) {
  java_frame(env, [&] {
    auto config = use_handle(env, kCacheConfig, handle);
    // The field is assigned only once the string has been read, so a failed read leaves the
    // earlier URL in place.
    config->redis_url = read_string_argument(env, url, "Failed to get redis url");
  });
}

QELM_JAVA_FREE0(cache_QELMCacheConfig, kCacheConfig)

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_cache_QELMCacheModule_new0(JNIEnv* env, jclass, jlong config) {
  return java_frame(env, [&] {
    // The source is passed on without being moved from, so the configuration keeps its handle, can
    // serve for further modules and must be freed on its own.
    auto source = use_handle(env, kCacheConfig, config);
    return make_handle(kCacheModule, *source);
  });
}

JNIEXPORT jstring JNICALL Java_com_varkol_qelm_cache_QELMCacheModule_get(JNIEnv* env, jclass, jlong handle,
                                                                         jstring key) {
  return java_frame(env, [&]() -> jstring {
    use_handle(env, kCacheModule, handle);
    // Read only so that a bad key is reported; the text is dropped and the answer is null, as for
    // a miss.
    read_string_argument(env, key, "Failed to get key");
    return nullptr;
  });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_cache_QELMCacheModule_set(JNIEnv* env, jclass, jlong handle, jstring key,
                                                                      jstring value) {
  java_frame(env, [&] {
    use_handle(env, kCacheModule, handle);
    read_string_argument(env, key, "Failed to get key");
    read_string_argument(env, value, "Failed to get value");
    // Comes last, so a bad handle, key or value is reported as such first. A call with good
    // arguments ends here with the unsupported error, which keeps Java from taking the value as
    // stored.
    fail_unsupported(env, "QELMCacheModule.set: the Java cache module has no backend and stores nothing");
  });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_cache_QELMCacheModule_delete(JNIEnv* env, jclass, jlong handle,
                                                                         jstring key) {
  java_frame(env, [&] {
    use_handle(env, kCacheModule, handle);
    read_string_argument(env, key, "Failed to get key");
    // Same order as in set: argument errors first, then the refusal, so a delete is not mistaken
    // for one that took effect.
    fail_unsupported(env, "QELMCacheModule.delete: the Java cache module has no backend and removes nothing");
  });
}

JNIEXPORT jboolean JNICALL Java_com_varkol_qelm_cache_QELMCacheModule_exists(JNIEnv* env, jclass, jlong handle,
                                                                             jstring key) {
  return java_frame(env, [&]() -> jboolean {
    use_handle(env, kCacheModule, handle);
    read_string_argument(env, key, "Failed to get key");
    // Agrees with get, which gives null for every key.
    return JNI_FALSE;
  });
}

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_cache_QELMCacheModule_getStats(JNIEnv* env, jclass, jlong handle) {
  return java_frame(env, [&] {
    use_handle(env, kCacheModule, handle);
    // Each call makes a new stats object with default figures under its own handle, unconnected to
    // the module. Calling twice gives two handles, and each has to be freed through
    // QELMCacheStats.
    return make_handle(kCacheStats, QELMCacheStats::default_stats());
  });
}

QELM_JAVA_FREE0(cache_QELMCacheModule, kCacheModule)

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_cache_QELMCacheStats_getHits(JNIEnv* env, jclass, jlong handle) {
  // Reads the object behind this handle, not the cache module, so the figure does not follow later
  // cache calls.
  return java_frame(env, [&] { return static_cast<jlong>(use_handle(env, kCacheStats, handle)->hits); });
}

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_cache_QELMCacheStats_getMisses(JNIEnv* env, jclass, jlong handle) {
  return java_frame(env, [&] { return static_cast<jlong>(use_handle(env, kCacheStats, handle)->misses); });
}

QELM_JAVA_FREE0(cache_QELMCacheStats, kCacheStats)

// com.varkol.qelm.config

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_config_QELMConfigManager_new0(JNIEnv*, jclass) { return 0; }

// Unlike the stub classes, this free0 does go to the handle table, although new0 gives out 0 and
// puts nothing there.
QELM_JAVA_FREE0(config_QELMConfigManager, kConfigManager)

// com.varkol.qelm.database

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_database_QELMDatabaseConfig_new0(JNIEnv* env, jclass) {
  // Java passes no choice of database, so each new configuration starts from the postgres()
  // preset.
  return java_frame(env, [&] { return make_handle(kDatabaseConfig, QELMDatabaseConfig::postgres()); });
}

QELM_JAVA_FREE0(database_QELMDatabaseConfig, kDatabaseConfig)

// com.varkol.qelm.device

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_device_QELMDeviceControlModule_new0(JNIEnv* env, jclass, jlong config) {
  // Looks the handle up as a device control configuration and, when that passes, returns 0.
  return stub_module_new(env, kDeviceControlConfig, config);
}

QELM_JAVA_FREE0(device_QELMDeviceControlModule, kDeviceControlModule)

// com.varkol.qelm.fs

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_fs_QELMFileSystem_new0(JNIEnv* env, jclass) {
  // The file system is made before the handle, so when the current directory cannot be read, the
  // error is raised and no handle exists to free.
  return java_frame(env, [&] { return make_handle(kFileSystem, file_system_at_cwd(env)); });
}

QELM_JAVA_FREE0(fs_QELMFileSystem, kFileSystem)

// com.varkol.qelm.gateway

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_gateway_QELMGatewayConfig_new0(JNIEnv* env, jclass) {
  return java_frame(env, [&] { return make_handle(kGatewayConfig); });
}

QELM_JAVA_FREE0(gateway_QELMGatewayConfig, kGatewayConfig)

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_gateway_QELMGateway_new0(JNIEnv* env, jclass) {
  // Takes no configuration handle and makes a real object, unlike the constructors that go through
  // stub_module_new, so the handle returned has to be freed.
  return java_frame(env, [&] { return make_handle(kGateway); });
}

QELM_JAVA_FREE0(gateway_QELMGateway, kGateway)

// com.varkol.qelm.grpc

QELM_JAVA_STUB_CLASS(grpc_QELMGrpcClient)
QELM_JAVA_STUB_CLASS(grpc_QELMGrpcServer)

// com.varkol.qelm.hooks

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_hooks_QELMHookBus_new0(JNIEnv* env, jclass) {
  return java_frame(env, [&] { return make_handle(kHookBus); });
}

QELM_JAVA_FREE0(hooks_QELMHookBus, kHookBus)

// com.varkol.qelm.log

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_log_QELMLogger_new0(JNIEnv* env, jclass) {
  return java_frame(env, [&] {
    // Made for this logger alone and moved into it; it is separate from any QELMFileSystem that
    // Java holds. An unreadable current directory therefore fails the logger's constructor too.
    QELMFileSystem fs = file_system_at_cwd(env);
    auto logger = QELMLogger::create(QELMLogConfig{}, std::move(fs));
    // Raised before make_handle, so a logger that could not be created leaves no handle behind.
    if (!logger) fail_with_error(env, logger.error().message());
    return make_handle(kLogger, std::move(*logger));
  });
}

QELM_JAVA_FREE0(log_QELMLogger, kLogger)

// com.varkol.qelm.modulerpc

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_modulerpc_QELMModuleRPC_new0(JNIEnv*, jclass) { return 0; }

QELM_JAVA_FREE0(modulerpc_QELMModuleRPC, kModuleRPC)

// com.varkol.qelm.observability

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_observability_QELMObservabilityModule_new0(JNIEnv* env, jclass,
                                                                                        jlong config) {
  return stub_module_new(env, kObservabilityConfig, config);
}

QELM_JAVA_FREE0(observability_QELMObservabilityModule, kObservabilityModule)

// com.varkol.qelm.protocol

QELM_JAVA_STUB_CLASS(protocol_QELMProtocolManager)

// com.varkol.qelm.queue

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_queue_QELMQueueConfig_new0(JNIEnv* env, jclass) {
  return java_frame(env, [&] { return make_handle(kQueueConfig); });
}

QELM_JAVA_FREE0(queue_QELMQueueConfig, kQueueConfig)

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_queue_QELMQueueModule_new0(JNIEnv* env, jclass, jlong config) {
  // The queue configuration is only checked and remains the caller's to free.
  return stub_module_new(env, kQueueConfig, config);
}

QELM_JAVA_FREE0(queue_QELMQueueModule, kQueueModule)

// com.varkol.qelm.servicemesh

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_servicemesh_QELMServiceMesh_new0(JNIEnv* env, jclass, jlong config) {
  return stub_module_new(env, kServiceMeshConfig, config);
}

QELM_JAVA_FREE0(servicemesh_QELMServiceMesh, kServiceMesh)

// com.varkol.qelm.validation

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_validation_QELMValidationModule_nativeValidateEmail(JNIEnv* env, jclass,
                                                                                                 jstring email) {
  // An invalid address is not an error here: the verdict goes into a result object, which Java
  // queries with isValid and then frees through QELMValidationResult. Only a string that cannot be
  // read raises an error.
  return java_frame(env, [&] {
    const std::string value = read_string_argument(env, email, "Failed to get email value");
    return make_handle(kValidationResult, QELMValidationModule::validate_email(value));
  });
}

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_validation_QELMValidationModule_nativeValidateUsername(JNIEnv* env, jclass,
                                                                                                    jstring username) {
  // Follows the same rule as nativeValidateEmail: a rejected name still yields a result handle
  // that has to be freed.
  return java_frame(env, [&] {
    const std::string value = read_string_argument(env, username, "Failed to get username value");
    return make_handle(kValidationResult, QELMValidationModule::validate_username(value));
  });
}

JNIEXPORT jboolean JNICALL Java_com_varkol_qelm_validation_QELMValidationResult_isValid(JNIEnv* env, jclass,
                                                                                        jlong handle) {
  // Only looks at the result, so it can be asked repeatedly until free0.
  return java_frame(
      env, [&]() -> jboolean { return use_handle(env, kValidationResult, handle)->is_valid ? JNI_TRUE : JNI_FALSE; });
}

QELM_JAVA_FREE0(validation_QELMValidationResult, kValidationResult)

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_validation_QELMValidatorBuilder_new0(JNIEnv* env, jclass,
                                                                                  jstring field_name) {
  return java_frame(env, [&] {
    // The name is read before the handle is made, so an unreadable one leaves no builder behind.
    return make_handle(kValidatorBuilder, read_string_argument(env, field_name, "Failed to get field name"));
  });
}

JNIEXPORT jlong JNICALL Java_com_varkol_qelm_validation_QELMValidatorBuilder_build(JNIEnv* env, jclass, jlong handle) {
  return java_frame(env, [&] {
    // Building uses the builder up: its handle is emptied here, and the one returned belongs to a
    // different kind, kValidator. A second build needs a new builder.
    auto builder = take_handle(env, kValidatorBuilder, handle);
    return make_handle(kValidator, std::move(*builder).build());
  });
}

// Frees a builder or the validator its build returned.
JNIEXPORT void JNICALL Java_com_varkol_qelm_validation_QELMValidatorBuilder_free0(JNIEnv*, jclass, jlong handle) {
  // Both kinds are freed through this one method, so the builder table entry is tried first. For a
  // handle from new0 the first call succeeds and the second is skipped; for one from build the
  // first finds no builder and the second frees the validator.
  if (!free_handle(kValidatorBuilder, handle)) free_handle(kValidator, handle);
}

// com.varkol.qelm.ws

QELM_JAVA_STUB_CLASS(ws_QELMWSClient)
QELM_JAVA_STUB_CLASS(ws_QELMWSServer)

}  // extern "C"
