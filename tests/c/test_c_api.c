/* The C surface: lifecycle functions and string ownership. */
#include <stdio.h>
#include <string.h>

#include "qelm/qelm.h"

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

int main(void) {
  CHECK(qelm_init() == 0);
  char* a = qelm_version();
  char* b = qelm_version();
  CHECK(a != NULL && b != NULL);
  CHECK(a != b);
  CHECK(strcmp(a, "0.1.8-beta.3") == 0);
  CHECK(strcmp(b, "0.1.8-beta.3") == 0);
  qelm_string_free(a);
  qelm_string_free(b);
  qelm_string_free(NULL);
  qelm_cleanup();
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures ? 1 : 0;
}
