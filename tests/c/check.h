/* A minimal check macro for the C test programs. */
#ifndef QELM_TESTS_C_CHECK_H
#define QELM_TESTS_C_CHECK_H

#include <stdio.h>

/* CHECK tallies every check in two counters and lets the test run on after a failure, and report
   turns them into a summary line and main's exit status. */
static int failures = 0;
static int checks = 0;
#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* Gives 1 rather than the count, since an exit status keeps eight bits and 256 failures would read
   as 0. */
static int report(void) {
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures ? 1 : 0;
}

#endif
