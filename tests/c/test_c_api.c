/* The C surface: lifecycle functions, string ownership and configuration reads. */
#include <string.h>

#include "check.h"
#include "qelm/qelm.h"

/* Runs three groups of checks between qelm_init and qelm_cleanup and returns the tally as the exit
   status. Strings and objects obtained from the library go back through its own free functions,
   and the reads that should fail are expected to give null. */
static void version_is_a_fresh_string_each_call(void) {
  char* a = qelm_version();
  char* b = qelm_version();
  CHECK(a != NULL && b != NULL);
  /* Both strings are still held here, so equal pointers would mean shared storage and the two
     frees below would release it twice. */
  CHECK(a != b);
  /* A failed CHECK doesn't stop the function, so the null test keeps strcmp from a null pointer. */
  CHECK(a && strcmp(a, "0.1.8-beta.3") == 0);
  CHECK(b && strcmp(b, "0.1.8-beta.3") == 0);
  qelm_string_free(a);
  qelm_string_free(b);
}

static void every_free_accepts_null(void) {
  qelm_string_free(NULL);
  qelm_app_builder_free(NULL);
  qelm_auth_config_free(NULL);
  qelm_cache_config_free(NULL);
  qelm_config_free(NULL);
  qelm_database_config_free(NULL);
  qelm_device_free(NULL);
  qelm_fs_free(NULL);
  qelm_gateway_config_free(NULL);
  qelm_hook_bus_free(NULL);
  qelm_jwt_manager_free(NULL);
  qelm_log_config_free(NULL);
  qelm_memory_cache_free(NULL);
  qelm_module_rpc_free(NULL);
  qelm_observability_config_free(NULL);
  qelm_permission_manager_free(NULL);
  qelm_protocol_config_free(NULL);
  qelm_queue_config_free(NULL);
  qelm_service_mesh_config_free(NULL);
  qelm_session_manager_free(NULL);
  qelm_validation_result_free(NULL);
  qelm_ws_server_config_free(NULL);
}

static void config_reads_give_null(void) {
  qelm_config_t* config = qelm_config_new();
  CHECK(config != NULL);
  CHECK(qelm_config_get_string(NULL, "log.level") == NULL);
  CHECK(qelm_config_get_string(config, NULL) == NULL);
  /* 0xC3 opens a two-byte UTF-8 sequence but 0x28 can't continue one, so this key is malformed
     text. */
  CHECK(qelm_config_get_string(config, "\xC3\x28") == NULL);
  CHECK(qelm_config_get_string(config, "log.level") == NULL);
  CHECK(qelm_config_get_string(config, "") == NULL);
  qelm_config_free(config);
}

int main(void) {
  CHECK(qelm_init() == 0);
  version_is_a_fresh_string_each_call();
  every_free_accepts_null();
  config_reads_give_null();
  qelm_cleanup();
  return report();
}
