/* The C surface under threads and fork: calls on one object from several
 * threads, and fork() while other threads are inside calls. */
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "qelm/qelm.h"

static qelm_config_t* shared;
static atomic_int stop;
static atomic_long rounds;

static void* busy(void* arg) {
  (void)arg;
  while (!atomic_load(&stop)) {
    char* value = qelm_config_get_string(shared, "app.name");
    if (value) qelm_string_free(value);
    qelm_cache_config_t* mine = qelm_cache_config_new();
    qelm_cache_config_free(mine);
    atomic_fetch_add(&rounds, 1);
  }
  return NULL;
}

/* The child's calls finish, on new objects and on the one the others use;
 * a child that hangs is ended by its alarm. */
static int child_calls(void) {
  alarm(60);
  qelm_config_t* config = qelm_config_new();
  if (!config) return 1;
  if (qelm_config_get_string(config, "k") != NULL) return 2;
  if (qelm_config_get_string(shared, "app.name") != NULL) return 3;
  qelm_config_free(config);
  if (qelm_config_get_string(config, "k") != NULL) return 4;
  return 0;
}

static void fork_while_other_threads_are_inside_calls(void) {
  shared = qelm_config_new();
  CHECK(shared != NULL);
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) CHECK(pthread_create(&threads[i], NULL, busy, NULL) == 0);
  int clean = 0;
  for (int i = 0; i < 50; ++i) {
    const long before = atomic_load(&rounds);
    while (atomic_load(&rounds) < before + 10) sched_yield(); /* the others are busy */
    const pid_t pid = fork();
    if (pid == 0) _exit(child_calls());
    int status = 0;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
  }
  CHECK(clean == 50);
  atomic_store(&stop, 1);
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
  qelm_config_free(shared);
}

static void* free_shared(void* arg) {
  qelm_config_free((qelm_config_t*)arg);
  return NULL;
}

/* Threads free one object while others read it: one free frees it, every
 * read returns, and the pointer is refused afterwards. */
static void free_racing_reads(void) {
  for (int round = 0; round < 200; ++round) {
    qelm_config_t* config = qelm_config_new();
    pthread_t threads[4];
    shared = config;
    atomic_store(&stop, 0);
    for (int i = 0; i < 2; ++i) CHECK(pthread_create(&threads[i], NULL, busy, NULL) == 0);
    for (int i = 2; i < 4; ++i) CHECK(pthread_create(&threads[i], NULL, free_shared, config) == 0);
    pthread_join(threads[2], NULL);
    pthread_join(threads[3], NULL);
    atomic_store(&stop, 1);
    pthread_join(threads[0], NULL);
    pthread_join(threads[1], NULL);
    CHECK(qelm_config_get_string(config, "app.name") == NULL);
  }
}

/* Every kind made and freed, and the shared object read, on other threads. */
static void* churn(void* arg) {
  (void)arg;
  while (!atomic_load(&stop)) {
    char* value = qelm_config_get_string(shared, "app.name");
    if (value) qelm_string_free(value);
    qelm_app_builder_free(qelm_app_builder_new());
    qelm_session_manager_free(qelm_session_manager_new(60));
    qelm_permission_manager_free(qelm_permission_manager_new());
    qelm_memory_cache_free(qelm_memory_cache_new());
    qelm_validation_result_free(qelm_validation_result_valid());
    atomic_fetch_add(&rounds, 1);
  }
  return NULL;
}

/* The child frees the object made before the fork (a second free and a read
 * are refused), and forks in turn: the grandchild's calls finish too. */
static int child_frees_and_forks(void) {
  alarm(60);
  qelm_config_free(shared);
  qelm_config_free(shared);
  if (qelm_config_get_string(shared, "app.name") != NULL) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    qelm_config_t* config = qelm_config_new();
    if (!config || qelm_config_get_string(config, "k") != NULL) _exit(2);
    qelm_config_free(config);
    _exit(qelm_config_get_string(shared, "app.name") != NULL ? 3 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 4;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

static void fork_then_free_in_the_child(void) {
  shared = qelm_config_new();
  CHECK(shared != NULL);
  atomic_store(&stop, 0);
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) CHECK(pthread_create(&threads[i], NULL, churn, NULL) == 0);
  int clean = 0;
  for (int i = 0; i < 30; ++i) {
    const long before = atomic_load(&rounds);
    while (atomic_load(&rounds) < before + 10) sched_yield();
    const pid_t pid = fork();
    if (pid == 0) _exit(child_frees_and_forks());
    int status = 0;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
  }
  atomic_store(&stop, 1);
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
  CHECK(clean == 30);
  qelm_config_free(shared);
}

int main(void) {
  fork_while_other_threads_are_inside_calls();
  free_racing_reads();
  fork_then_free_in_the_child();
  return report();
}
