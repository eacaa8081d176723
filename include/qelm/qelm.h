/* qelm: the C surface.
 *
 * Ownership:
 * - Every object is opaque and reached through a pointer. A pointer returned
 *   by a constructor (the _new functions, qelm_fs_new_auto and
 *   qelm_validation_result_valid) is owned by the caller and released once
 *   with the _free function of its type. Objects are independent: releasing
 *   one never invalidates another.
 * - Every _free function and qelm_string_free accept NULL and then do
 *   nothing. A pointer that was already released, that belongs to another
 *   type or that this library never returned is refused: a _free does
 *   nothing with it and a read returns NULL.
 * - A char* returned by the library is a new NUL-terminated UTF-8 string
 *   owned by the caller; release it with qelm_string_free and nothing else.
 * - A const char* argument is borrowed for the call and read up to its first
 *   zero byte; the library copies what it keeps. Text must be UTF-8: NULL or
 *   text that is not UTF-8 makes the function return NULL and create nothing.
 * - There is no error code: a function that fails returns NULL.
 * - Any thread may call any function, on any object: calls on one object
 *   run one at a time. A _free while another thread is inside a call on the
 *   same object lets that call finish; every later use of the pointer is
 *   refused, for as long as the process lives.
 * - fork() may be called while other threads are inside calls: it waits for
 *   the calls in flight to end, and the child may use every object.
 */
#ifndef QELM_QELM_H
#define QELM_QELM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QELM_NOEXCEPT noexcept
#else
#define QELM_NOEXCEPT
#endif

#if defined(__GNUC__)
#define QELM_API __attribute__((visibility("default")))
#else
#define QELM_API
#endif

/* Opaque object types. */
typedef struct qelm_app_builder qelm_app_builder_t;
typedef struct qelm_auth_config qelm_auth_config_t;
typedef struct qelm_cache_config qelm_cache_config_t;
typedef struct qelm_config qelm_config_t;
typedef struct qelm_database_config qelm_database_config_t;
typedef struct qelm_device qelm_device_t;
typedef struct qelm_fs qelm_fs_t;
typedef struct qelm_gateway_config qelm_gateway_config_t;
typedef struct qelm_hook_bus qelm_hook_bus_t;
typedef struct qelm_jwt_manager qelm_jwt_manager_t;
typedef struct qelm_log_config qelm_log_config_t;
typedef struct qelm_memory_cache qelm_memory_cache_t;
typedef struct qelm_module_rpc qelm_module_rpc_t;
typedef struct qelm_observability_config qelm_observability_config_t;
typedef struct qelm_permission_manager qelm_permission_manager_t;
typedef struct qelm_protocol_config qelm_protocol_config_t;
typedef struct qelm_queue_config qelm_queue_config_t;
typedef struct qelm_service_mesh_config qelm_service_mesh_config_t;
typedef struct qelm_session_manager qelm_session_manager_t;
typedef struct qelm_validation_result qelm_validation_result_t;
typedef struct qelm_ws_server_config qelm_ws_server_config_t;

/* Does nothing; returns 0. No function needs it. */
QELM_API int qelm_init(void) QELM_NOEXCEPT;
/* Does nothing. */
QELM_API void qelm_cleanup(void) QELM_NOEXCEPT;
/* A new string "0.1.8-beta.3", distinct on every call; free with qelm_string_free. */
QELM_API char* qelm_version(void) QELM_NOEXCEPT;
/* Frees a string returned by this library; NULL does nothing. */
QELM_API void qelm_string_free(char* s) QELM_NOEXCEPT;

/* An empty application builder: no configuration paths, no modules. */
QELM_API qelm_app_builder_t* qelm_app_builder_new(void) QELM_NOEXCEPT;
QELM_API void qelm_app_builder_free(qelm_app_builder_t* builder) QELM_NOEXCEPT;

/* The default authentication settings. The JWT secret is QELM_JWT_SECRET when
 * it is set to non-empty UTF-8, else 128 fresh random hex digits per call. */
QELM_API qelm_auth_config_t* qelm_auth_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_auth_config_free(qelm_auth_config_t* config) QELM_NOEXCEPT;

/* The default cache settings (memory backend). */
QELM_API qelm_cache_config_t* qelm_cache_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_cache_config_free(qelm_cache_config_t* config) QELM_NOEXCEPT;

/* An empty configuration map. */
QELM_API qelm_config_t* qelm_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_config_free(qelm_config_t* config) QELM_NOEXCEPT;
/* The value stored under exactly `key` as a new string (free with
 * qelm_string_free); NULL when `config` or `key` is NULL or refused, the key
 * is not UTF-8, it is absent, or the value holds a zero byte. */
QELM_API char* qelm_config_get_string(const qelm_config_t* config, const char* key) QELM_NOEXCEPT;

/* PostgreSQL settings from QELM_DB_HOST, QELM_DB_PORT, QELM_DB_NAME,
 * QELM_DB_USER and QELM_DB_PASSWORD, with defaults. */
QELM_API qelm_database_config_t* qelm_database_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_database_config_free(qelm_database_config_t* config) QELM_NOEXCEPT;

/* A new device with a fresh id. Types 0 to 6 are CPU, GPU, Memory, Storage,
 * Network, Sensor and Actuator; any other number is Custom. NULL when `name`
 * is NULL or not UTF-8. */
QELM_API qelm_device_t* qelm_device_new(const char* name, uint32_t device_type) QELM_NOEXCEPT;
QELM_API void qelm_device_free(qelm_device_t* device) QELM_NOEXCEPT;

/* A file system rooted at the current directory, its data directory the
 * root's ".qlm"; creates no directory. NULL when the current directory
 * cannot be read. */
QELM_API qelm_fs_t* qelm_fs_new_auto(void) QELM_NOEXCEPT;
QELM_API void qelm_fs_free(qelm_fs_t* fs) QELM_NOEXCEPT;

/* The default gateway settings. */
QELM_API qelm_gateway_config_t* qelm_gateway_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_gateway_config_free(qelm_gateway_config_t* config) QELM_NOEXCEPT;

/* A hook bus with no handlers. */
QELM_API qelm_hook_bus_t* qelm_hook_bus_new(void) QELM_NOEXCEPT;
QELM_API void qelm_hook_bus_free(qelm_hook_bus_t* bus) QELM_NOEXCEPT;

/* A JWT manager signing with a copy of `secret`. NULL when `secret` is NULL,
 * empty or not UTF-8. */
QELM_API qelm_jwt_manager_t* qelm_jwt_manager_new(const char* secret, uint64_t expiry_secs) QELM_NOEXCEPT;
QELM_API void qelm_jwt_manager_free(qelm_jwt_manager_t* manager) QELM_NOEXCEPT;

/* The default log settings. */
QELM_API qelm_log_config_t* qelm_log_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_log_config_free(qelm_log_config_t* config) QELM_NOEXCEPT;

/* An empty in-memory cache with zeroed statistics. */
QELM_API qelm_memory_cache_t* qelm_memory_cache_new(void) QELM_NOEXCEPT;
QELM_API void qelm_memory_cache_free(qelm_memory_cache_t* cache) QELM_NOEXCEPT;

/* An empty module RPC record. */
QELM_API qelm_module_rpc_t* qelm_module_rpc_new(void) QELM_NOEXCEPT;
QELM_API void qelm_module_rpc_free(qelm_module_rpc_t* rpc) QELM_NOEXCEPT;

/* The default observability settings. */
QELM_API qelm_observability_config_t* qelm_observability_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_observability_config_free(qelm_observability_config_t* config) QELM_NOEXCEPT;

/* A permission manager holding the system roles "admin" and "user". */
QELM_API qelm_permission_manager_t* qelm_permission_manager_new(void) QELM_NOEXCEPT;
QELM_API void qelm_permission_manager_free(qelm_permission_manager_t* manager) QELM_NOEXCEPT;

/* The default protocol settings. */
QELM_API qelm_protocol_config_t* qelm_protocol_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_protocol_config_free(qelm_protocol_config_t* config) QELM_NOEXCEPT;

/* The default queue settings (memory backend). */
QELM_API qelm_queue_config_t* qelm_queue_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_queue_config_free(qelm_queue_config_t* config) QELM_NOEXCEPT;

/* The default service-mesh settings. */
QELM_API qelm_service_mesh_config_t* qelm_service_mesh_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_service_mesh_config_free(qelm_service_mesh_config_t* config) QELM_NOEXCEPT;

/* An empty session manager with that session timeout, at most 5 sessions per user. */
QELM_API qelm_session_manager_t* qelm_session_manager_new(uint64_t session_timeout_secs) QELM_NOEXCEPT;
QELM_API void qelm_session_manager_free(qelm_session_manager_t* manager) QELM_NOEXCEPT;

/* A valid validation result: no errors, no warnings. */
QELM_API qelm_validation_result_t* qelm_validation_result_valid(void) QELM_NOEXCEPT;
QELM_API void qelm_validation_result_free(qelm_validation_result_t* result) QELM_NOEXCEPT;

/* The default WebSocket server settings. */
QELM_API qelm_ws_server_config_t* qelm_ws_server_config_new(void) QELM_NOEXCEPT;
QELM_API void qelm_ws_server_config_free(qelm_ws_server_config_t* config) QELM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
