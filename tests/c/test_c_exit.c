/* exit() while other threads are inside calls: the process ends with the
 * status it was given, whichever thread exits. */
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "qelm/qelm.h"

enum { kThreads = 4, kStatus = 7 };

static atomic_long rounds;

static void* make_auth_configs(void* arg) {
  (void)arg;
  for (;;) {
    qelm_auth_config_free(qelm_auth_config_new());
    atomic_fetch_add(&rounds, 1);
  }
  return NULL;
}

static void* make_jwt_managers(void* arg) {
  (void)arg;
  for (;;) {
    qelm_jwt_manager_free(qelm_jwt_manager_new("a-secret-of-thirty-two-bytes-or-more", 60));
    atomic_fetch_add(&rounds, 1);
  }
  return NULL;
}

static void* exit_now(void* arg) {
  (void)arg;
  exit(kStatus);
}

/* The child starts the callers, waits until they are well inside their
 * loops, then exits from main or from a thread of its own. */
static int child(int from_thread) {
  alarm(60);
  pthread_t t;
  for (int i = 0; i < kThreads; ++i)
    if (pthread_create(&t, NULL, i % 2 ? make_jwt_managers : make_auth_configs, NULL) != 0) return 1;
  while (atomic_load(&rounds) < 20) sched_yield();
  if (from_thread) {
    if (pthread_create(&t, NULL, exit_now, NULL) != 0) return 1;
    pause();
  }
  exit(kStatus);
}

static void exit_while_calls_run(int from_thread) {
  int clean = 0;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child(from_thread));
    int status = 0;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kStatus)
      ++clean;
    else if (WIFSIGNALED(status))
      fprintf(stderr, "child ended by signal %d\n", WTERMSIG(status));
    else
      fprintf(stderr, "child exited %d\n", WEXITSTATUS(status));
  }
  CHECK(clean == 40);
}

int main(void) {
  /* Nothing of the library runs before the fork: each child loads its
   * state itself, as a program that exits early would. */
  exit_while_calls_run(0);
  exit_while_calls_run(1);
  return report();
}
