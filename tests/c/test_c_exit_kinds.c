/* exit() while other threads are inside calls on every kind of object, one
 * shared object read under its lock besides: the process ends with the
 * status it was given, whether main, another thread or an exit handler
 * making calls of its own ends it. */
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "qelm/qelm.h"

/* Forks a fresh child for each trial, in which four threads keep creating and freeing objects
   until the process exits in one of three ways. The parent runs 20 trials per way and counts those
   that end with kStatus. That value differs from the 1 a child returns when its setup fails, so
   the two can't be confused. */
enum { kThreads = 4, kStatus = 9 };

static atomic_long rounds;
/* Set in the child before its threads start and never freed, so they can go on reading it while
   the process exits. */
static qelm_config_t* shared;

static void every_kind(void) {
  char* value = qelm_config_get_string(shared, "app.name");
  if (value) qelm_string_free(value);
  qelm_string_free(qelm_version());
  qelm_app_builder_free(qelm_app_builder_new());
  qelm_auth_config_free(qelm_auth_config_new());
  qelm_cache_config_free(qelm_cache_config_new());
  qelm_database_config_free(qelm_database_config_new());
  qelm_device_free(qelm_device_new("d", 1));
  qelm_fs_free(qelm_fs_new_auto());
  qelm_gateway_config_free(qelm_gateway_config_new());
  qelm_hook_bus_free(qelm_hook_bus_new());
  qelm_jwt_manager_free(qelm_jwt_manager_new("a-secret-of-thirty-two-bytes-or-more", 60));
  qelm_log_config_free(qelm_log_config_new());
  qelm_memory_cache_free(qelm_memory_cache_new());
  qelm_module_rpc_free(qelm_module_rpc_new());
  qelm_observability_config_free(qelm_observability_config_new());
  qelm_permission_manager_free(qelm_permission_manager_new());
  qelm_protocol_config_free(qelm_protocol_config_new());
  qelm_queue_config_free(qelm_queue_config_new());
  qelm_service_mesh_config_free(qelm_service_mesh_config_new());
  qelm_session_manager_free(qelm_session_manager_new(60));
  qelm_validation_result_free(qelm_validation_result_valid());
  qelm_ws_server_config_free(qelm_ws_server_config_new());
}

static void* calls(void* arg) {
  (void)arg;
  /* The loop has no way out: the threads are still making calls when exit begins. */
  for (;;) {
    every_kind();
    atomic_fetch_add(&rounds, 1);
  }
  return NULL;
}

static void* exit_now(void* arg) {
  (void)arg;
  exit(kStatus);
}

enum Way { kFromMain, kFromThread, kHandlerCalls };

/* Runs on the exiting thread, inside exit, while the other threads go on calling. */
static void calls_at_exit(void) {
  for (int i = 0; i < 20; ++i) every_kind();
}

/* Returns only when setup fails; otherwise the process ends through exit. If it hangs, the alarm
   kills it after 60 seconds and the parent reports a signal. */
static int child(enum Way way) {
  alarm(60);
  shared = qelm_config_new();
  if (!shared) return 1;
  /* Handlers run in reverse order of registration, so this one runs before any registered while
     the config was created. */
  if (way == kHandlerCalls && atexit(calls_at_exit) != 0) return 1;
  pthread_t t;
  for (int i = 0; i < kThreads; ++i)
    if (pthread_create(&t, NULL, calls, NULL) != 0) return 1;
  while (atomic_load(&rounds) < 2 * kThreads) sched_yield();
  if (way == kFromThread) {
    if (pthread_create(&t, NULL, exit_now, NULL) != 0) return 1;
    /* Keeps main from reaching the exit below, so the other thread is the one that ends the
       process. */
    pause();
  }
  exit(kStatus);
}

static void exit_while_every_kind_is_called(enum Way way) {
  int clean = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child(way));
    int status = 0;
    /* If fork fails, status stays 0, which reads as exit code 0 and isn't counted as clean. */
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kStatus)
      ++clean;
    else if (WIFSIGNALED(status))
      fprintf(stderr, "way %d: child ended by signal %d\n", (int)way, WTERMSIG(status));
    else
      fprintf(stderr, "way %d: child exited %d\n", (int)way, WEXITSTATUS(status));
  }
  CHECK(clean == 20);
}

int main(void) {
  /* Nothing of the library runs before the forks: each child loads its
   * state itself. */
  exit_while_every_kind_is_called(kFromMain);
  exit_while_every_kind_is_called(kFromThread);
  exit_while_every_kind_is_called(kHandlerCalls);
  return report();
}
