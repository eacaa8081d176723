/* The C surface: every constructor, argument checks, refused pointers and the
 * file system rooted at the current directory. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "qelm/qelm.h"

/* Objects are made and freed one at a time, so a constructor that returns NULL fails its own CHECK
   and the free after it gets that NULL. */
static void every_constructor_gives_an_object(void) {
/* The type name is pasted into both the handle type and the name of the free function, so
   NEW_FREE(device, ...) declares a qelm_device_t pointer and ends in qelm_device_free. A new
   constructor needs only one more line here if its names follow that pattern. */
#define NEW_FREE(type, make)   \
  do {                         \
    qelm_##type##_t* p = make; \
    CHECK(p != NULL);          \
    qelm_##type##_free(p);     \
  } while (0)
  NEW_FREE(app_builder, qelm_app_builder_new());
  NEW_FREE(auth_config, qelm_auth_config_new());
  NEW_FREE(cache_config, qelm_cache_config_new());
  NEW_FREE(config, qelm_config_new());
  NEW_FREE(database_config, qelm_database_config_new());
  NEW_FREE(device, qelm_device_new("gpu0", 1));
  NEW_FREE(gateway_config, qelm_gateway_config_new());
  NEW_FREE(hook_bus, qelm_hook_bus_new());
  NEW_FREE(jwt_manager, qelm_jwt_manager_new("secret", 3600));
  NEW_FREE(log_config, qelm_log_config_new());
  NEW_FREE(memory_cache, qelm_memory_cache_new());
  NEW_FREE(module_rpc, qelm_module_rpc_new());
  NEW_FREE(observability_config, qelm_observability_config_new());
  NEW_FREE(permission_manager, qelm_permission_manager_new());
  NEW_FREE(protocol_config, qelm_protocol_config_new());
  NEW_FREE(queue_config, qelm_queue_config_new());
  NEW_FREE(service_mesh_config, qelm_service_mesh_config_new());
  NEW_FREE(session_manager, qelm_session_manager_new(0));
  NEW_FREE(validation_result, qelm_validation_result_valid());
  NEW_FREE(ws_server_config, qelm_ws_server_config_new());
#undef NEW_FREE
}

static void devices_of_any_type_number_but_only_utf8_names(void) {
  /* The last value is the largest a uint32_t holds. A device is expected for each number, so the
     type is not checked against a list of known ones. */
  const uint32_t types[] = {0, 6, 7, 8, 4294967295u};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
    qelm_device_t* d = qelm_device_new("dev", types[i]);
    CHECK(d != NULL);
    qelm_device_free(d);
  }
  CHECK(qelm_device_new(NULL, 0) == NULL);
  /* 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is an open parenthesis and not a continuation
     byte, so the name is refused just as NULL is. */
  CHECK(qelm_device_new("\xC3\x28", 0) == NULL);
  /* An empty name is accepted, unlike the empty secret in the next test. */
  qelm_device_t* empty_name = qelm_device_new("", 0);
  CHECK(empty_name != NULL);
  qelm_device_free(empty_name);
}

static void jwt_secrets_must_be_non_empty_utf8(void) {
  CHECK(qelm_jwt_manager_new(NULL, 3600) == NULL);
  CHECK(qelm_jwt_manager_new("", 3600) == NULL);
  CHECK(qelm_jwt_manager_new("\xff", 3600) == NULL);
  /* The bytes C3 A9 are one valid two-byte character, so a secret beyond ASCII passes, here
     together with the largest 64-bit second argument. */
  qelm_jwt_manager_t* m = qelm_jwt_manager_new("s\xC3\xA9", UINT64_MAX);
  CHECK(m != NULL);
  qelm_jwt_manager_free(m);
}

/* Freed, recast and made-up pointers are refused without touching memory;
 * under the sanitizers a dereference of any of them would be reported. */
static void stale_foreign_and_made_up_pointers_are_refused(void) {
  qelm_config_t* config = qelm_config_new();
  qelm_config_free(config);
  qelm_config_free(config); /* second free: nothing */
  CHECK(qelm_config_get_string(config, "k") == NULL);

  /* This object is alive, so the refusals below must come from its type and not from its having
     been freed. */
  qelm_cache_config_t* cache = qelm_cache_config_new();
  CHECK(qelm_config_get_string((const qelm_config_t*)cache, "k") == NULL);
  qelm_config_free((qelm_config_t*)cache);             /* another type: nothing */
  qelm_queue_config_free((qelm_queue_config_t*)cache); /* nothing */
  /* The frees above through the wrong types must have left the object in place; this one, with the
     matching type, releases it. */
  qelm_cache_config_free(cache);

  int local = 0;
  qelm_config_t* made_up = (qelm_config_t*)&local;
  CHECK(qelm_config_get_string(made_up, "k") == NULL);
  qelm_config_free(made_up);
  qelm_device_free((qelm_device_t*)(uintptr_t)0xdeadbeefu);
  qelm_string_free(NULL);
}

static void fs_new_auto_creates_nothing(void) {
  char old_cwd[4096];
  CHECK(getcwd(old_cwd, sizeof old_cwd) != NULL);
  char dir[] = "/tmp/qelm_c_fs_XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  CHECK(chdir(dir) == 0);

  qelm_fs_t* fs = qelm_fs_new_auto();
  CHECK(fs != NULL);
  struct stat st;
  /* Clearing errno first means that ENOENT below can only come from the stat call. */
  errno = 0;
  CHECK(stat(".qlm", &st) == -1 && errno == ENOENT);
  qelm_fs_free(fs);

  /* A current directory that no longer exists cannot be read. */
  CHECK(rmdir(dir) == 0);
  /* The process still stands in the directory just removed. That rmdir succeeded is a second proof
     that nothing was created there, since it fails on a directory with entries. */
  CHECK(qelm_fs_new_auto() == NULL);
  CHECK(chdir(old_cwd) == 0);
}

int main(void) {
  every_constructor_gives_an_object();
  devices_of_any_type_number_but_only_utf8_names();
  jwt_secrets_must_be_non_empty_utf8();
  stale_foreign_and_made_up_pointers_are_refused();
  fs_new_auto_creates_nothing();
  return report();
}
