/* Costs of the C surface against malloc/free of a block of similar size:
 *   bench_c_api [iterations]
 * Prints nanoseconds per operation and the ratio to malloc/free. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "qelm/qelm.h"

static void* volatile sink;

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* The best of five runs of `n` calls, in ns per call. */
#define TIME(result, n, body)                        \
  do {                                               \
    double best = 1e300;                             \
    for (int run = 0; run < 5; ++run) {              \
      double start = now_ns();                       \
      for (long i = 0; i < (n); ++i) {               \
        body;                                        \
      }                                              \
      double per = (now_ns() - start) / (double)(n); \
      if (per < best) best = per;                    \
    }                                                \
    (result) = best;                                 \
  } while (0)

int main(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 1000000;
  if (n <= 0) n = 1000000;
  double malloc_free, config_pair, device_pair, lookup, refused;

  TIME(malloc_free, n, {
    void* p = malloc(64);
    sink = p;
    free(p);
  });
  TIME(config_pair, n, {
    qelm_config_t* c = qelm_config_new();
    sink = c;
    qelm_config_free(c);
  });
  TIME(device_pair, n / 10, {
    qelm_device_t* d = qelm_device_new("bench", 1);
    sink = d;
    qelm_device_free(d);
  });

  /* A handle check: the lookup of a live pointer (then an empty map), and the
   * refusal of a freed one. */
  qelm_config_t* live = qelm_config_new();
  qelm_config_t* stale = qelm_config_new();
  qelm_config_free(stale);
  TIME(lookup, n, sink = qelm_config_get_string(live, "log.level"));
  TIME(refused, n, sink = qelm_config_get_string(stale, "log.level"));
  qelm_config_free(live);

  printf("%-40s %10s %8s\n", "operation", "ns/op", "ratio");
  printf("%-40s %10.1f %8.2f\n", "malloc(64)/free", malloc_free, 1.0);
  printf("%-40s %10.1f %8.2f\n", "qelm_config_new/qelm_config_free", config_pair, config_pair / malloc_free);
  printf("%-40s %10.1f %8.2f\n", "qelm_device_new/qelm_device_free", device_pair, device_pair / malloc_free);
  printf("%-40s %10.1f %8.2f\n", "handle check: get_string, live map", lookup, lookup / malloc_free);
  printf("%-40s %10.1f %8.2f\n", "handle check: get_string, freed ptr", refused, refused / malloc_free);
  return 0;
}
