/* Every constructor with no descriptor, no thread or little memory to be
 * had: a handle or NULL, never the end of the process. Each state runs in a
 * child of its own; the thread case re-executes this program with a stack
 * limit no thread's stack fits in. */
#define _DEFAULT_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "qelm/qelm.h"

/* Makes and frees one of each kind; returns how many came back NULL. */
static int make_each(void) {
  int refused = 0;
#define MAKE(make, release) \
  do {                      \
    void* h = (make);       \
    if (h)                  \
      release(h);           \
    else                    \
      ++refused;            \
  } while (0)
  MAKE(qelm_version(), qelm_string_free);
  MAKE(qelm_app_builder_new(), qelm_app_builder_free);
  MAKE(qelm_auth_config_new(), qelm_auth_config_free);
  MAKE(qelm_cache_config_new(), qelm_cache_config_free);
  MAKE(qelm_config_new(), qelm_config_free);
  MAKE(qelm_database_config_new(), qelm_database_config_free);
  MAKE(qelm_device_new("d", 1), qelm_device_free);
  MAKE(qelm_fs_new_auto(), qelm_fs_free);
  MAKE(qelm_gateway_config_new(), qelm_gateway_config_free);
  MAKE(qelm_hook_bus_new(), qelm_hook_bus_free);
  MAKE(qelm_jwt_manager_new("a-secret-of-thirty-two-bytes-or-more", 60), qelm_jwt_manager_free);
  MAKE(qelm_log_config_new(), qelm_log_config_free);
  MAKE(qelm_memory_cache_new(), qelm_memory_cache_free);
  MAKE(qelm_module_rpc_new(), qelm_module_rpc_free);
  MAKE(qelm_observability_config_new(), qelm_observability_config_free);
  MAKE(qelm_permission_manager_new(), qelm_permission_manager_free);
  MAKE(qelm_protocol_config_new(), qelm_protocol_config_free);
  MAKE(qelm_queue_config_new(), qelm_queue_config_free);
  MAKE(qelm_service_mesh_config_new(), qelm_service_mesh_config_free);
  MAKE(qelm_session_manager_new(60), qelm_session_manager_free);
  MAKE(qelm_validation_result_valid(), qelm_validation_result_free);
  MAKE(qelm_ws_server_config_new(), qelm_ws_server_config_free);
#undef MAKE
  return refused;
}

static long vm_bytes(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = 0;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "VmSize:", 7) == 0) kb = strtol(line + 7, NULL, 10);
  if (f) fclose(f);
  return kb * 1024;
}

/* The child's work in each state; its status 0 means it ended by itself. */
static int in_state(const char* state, long margin) {
  alarm(120);
  if (strcmp(state, "descriptors") == 0) {
    struct rlimit r = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 3;
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
  } else if (strcmp(state, "memory") == 0) {
    /* Every byte the limit leaves is taken, then `margin` blocks given back. */
    struct rlimit r = {(rlim_t)vm_bytes() + (8 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &r) != 0) return 3;
    void** taken = NULL;
    for (void** block; (block = malloc(256)) != NULL; taken = block) *block = taken;
    for (long i = 0; i < margin && taken; ++i) {
      void** next = *taken;
      free(taken);
      taken = next;
    }
  }
  int refused = 0;
  for (int i = 0; i < 3; ++i) refused += make_each();
  /* With no memory given back the sweep reaches the refusals. */
  return strcmp(state, "memory") == 0 && margin == 0 && refused == 0 ? 5 : 0;
}

static void run(char* const argv[], const char* state, long margin) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (strcmp(state, "threads") == 0) {
      struct rlimit r = {(rlim_t)1 << 44, RLIM_INFINITY};
      setrlimit(RLIMIT_STACK, &r);
      execl("/proc/self/exe", argv[0], "threads", (char*)NULL);
      _exit(4);
    }
    _exit(in_state(state, margin));
  }
  int status = 0;
  CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fprintf(stderr, "%s (margin %ld): %s %d\n", state, margin, WIFEXITED(status) ? "exit" : "signal",
            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(int argc, char* argv[]) {
  if (argc == 2) return in_state(argv[1], 0); /* re-executed under the stack limit */
  CHECK(make_each() == 0);                    /* nothing refused at ease */
  run(argv, "descriptors", 0);
  run(argv, "threads", 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  /* (A sanitizer's runtime reserves the address space and ends the process
   * itself when it runs out.) */
  for (long margin = 0; margin <= 1 << 14; margin = margin ? margin * 2 : 1) run(argv, "memory", margin);
#endif
  return report();
}
