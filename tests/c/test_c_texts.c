/* Outside text through the C surface: environment values, a current
 * directory's name (one that is then removed too), a device's name and a
 * configuration key holding each hostile text. Nothing of it reaches
 * standard error or a log file raw; every string returned is UTF-8. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "qelm/qelm.h"

/* UTF-8 as the standard defines it: no overlong form, no surrogate, at most U+10FFFF. */
static int is_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    /* The lead byte gives the length. 0 marks a byte that cannot open a character: a stray
       continuation byte (80 to BF), C0 and C1, which could only open overlong forms, and F5 and
       above, which would pass U+10FFFF. */
    size_t len = c < 0x80                 ? 1
                 : c >= 0xC2 && c <= 0xDF ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    /* A character cut off by the end of the text is refused here, before the loop below could read
       past n. */
    if (!len || i + len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      /* Four lead bytes narrow the range of the second byte: E0 and F0 raise the lower end against
         overlong forms, ED lowers the upper end against surrogates, F4 against values over
         U+10FFFF. For F0 9F 98 80 the second byte must lie in 90 to BF, and 9F does. */
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (d < lo || d > hi) return 0;
    }
    i += len;
  }
  return 1;
}

/* UTF-8, no C0 but LF, no DEL, no C1, no line of `bound` bytes or more. */
static int safe_lines(const char* what, const unsigned char* s, size_t n, size_t bound) {
  if (!is_utf8(s, n)) {
    fprintf(stderr, "%s: not UTF-8\n", what);
    return 0;
  }
  size_t line = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    /* In UTF-8 the C1 controls are the pairs C2 80 to C2 9F, so C2 85 is caught here while C2 A0
       passes. */
    int c1 = c == 0xC2 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      fprintf(stderr, "%s: a raw control byte 0x%02x at %zu\n", what, c1 ? s[i + 1] : c, i);
      return 0;
    }
    /* Counts the bytes since the last LF. With a bound of 65536, a line of 65535 bytes passes and
       one more byte fails. */
    line = c == '\n' ? 0 : line + 1;
    if (line >= bound) {
      fprintf(stderr, "%s: a line past %zu bytes\n", what, bound);
      return 0;
    }
  }
  return 1;
}

/* Returns a buffer the caller frees, with its length in n and no terminating NUL, or NULL when the
   first allocation fails. */
static unsigned char* read_all(int fd, size_t* n) {
  size_t cap = 4096;
  unsigned char* out = malloc(cap);
  *n = 0;
  if (!out) return NULL;
  /* The descriptor shares its offset with the copy that was standard error, so after the writes it
     stands at the end; without the rewind nothing would be read. */
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    if (*n == cap) {
      unsigned char* more = realloc(out, cap *= 2);
      /* A failed realloc leaves the old block valid, so what was read so far is still returned. */
      if (!more) break;
      out = more;
    }
    ssize_t got = read(fd, out + *n, cap - *n);
    if (got <= 0) break;
    *n += (size_t)got;
  }
  return out;
}

struct text {
  const char* name;
  char* bytes;
};

static char* repeat(const char* head, const char* piece, size_t times) {
  size_t h = strlen(head), p = strlen(piece);
  char* out = malloc(h + p * times + 1);
  if (!out) return NULL;
  memcpy(out, head, h);
  for (size_t i = 0; i < times; ++i) memcpy(out + h + i * p, piece, p);
  out[h + p * times] = 0;
  return out;
}

int main(void) {
  /* Some literals are split because a hex escape takes in every hex digit after it: the c of csi
     would join \x9b. The two straddle texts differ by one leading byte, so their four-byte
     characters start at offsets 4k and 4k+1; a cut at a multiple of 4 splits a character in the
     second but not in the first. */
  struct text texts[] = {
      {"ESC and LF", strdup("ERR \x1b[31mred\x1b[0m\n2026-01-01 INFO forged")},
      {"C1", strdup("ERR \xc2\x85next \xc2\x9b"
                    "csi \xc2\x9f")},
      {"DEL", strdup("ERR \x7f"
                     "del\x7f")},
      {"invalid UTF-8", strdup("ERR caf\xe9 \xff\xfe")},
      {"straddle", repeat("ERR ", "\xf0\x9f\x98\x80", 5000)},
      {"straddle+1", repeat("ERR x", "\xf0\x9f\x98\x80", 5000)},
      {"1 MB", repeat("ERR ", "x", 1 << 20)},
  };
  const size_t count = sizeof texts / sizeof texts[0];
  char home[PATH_MAX];
  CHECK(getcwd(home, sizeof home) != NULL);
  char scratch[] = "/tmp/qelm-c-texts-XXXXXX";
  CHECK(mkdtemp(scratch) != NULL);
  CHECK(chdir(scratch) == 0);

  /* Standard error into a file for the calls. */
  char err_path[] = "/tmp/qelm-c-texts-stderr-XXXXXX";
  int err_fd = mkstemp(err_path);
  CHECK(err_fd >= 0);
  int saved = dup(2);
  /* Flushed before the switch, so that earlier buffered output does not land in the file under
     test. */
  fflush(stderr);
  dup2(err_fd, 2);

  /* Results are gathered in these flags and checked once standard error is back in place. */
  int returned_utf8 = 1, made = 1;
  for (size_t i = 0; i < count; ++i) {
    const char* t = texts[i].bytes;
    if (!t) continue;
    const char* vars[] = {"QELM_DB_HOST", "QELM_DB_PORT", "QELM_DB_NAME", "QELM_DB_USER", "QELM_DB_PASSWORD"};
    for (size_t v = 0; v < sizeof vars / sizeof vars[0]; ++v) setenv(vars[v], t, 1);
    qelm_database_config_t* db = qelm_database_config_new();
    made &= db != NULL;
    qelm_database_config_free(db);
    qelm_device_t* device = qelm_device_new(t, 0);
    /* The device must exist exactly when its name is UTF-8, so among these texts only the one with
       the bytes E9, FF and FE is refused. */
    made &= (device != NULL) == is_utf8((const unsigned char*)t, strlen(t));
    qelm_device_free(device);
    qelm_config_t* config = qelm_config_new();
    char* value = qelm_config_get_string(config, t);
    if (value) returned_utf8 &= is_utf8((const unsigned char*)value, strlen(value));
    qelm_string_free(value);
    qelm_config_free(config);

    /* A current directory of that name, then the same removed. */
    char name[256];
    size_t n = 0;
    /* A slash would separate path parts, so it is replaced, and 200 bytes keep the name short
       enough for one. For the second straddle text that leaves 5 bytes and 195 of the four-byte
       characters, so the name ends inside a character. */
    for (const char* p = t; *p && n < 200; ++p) name[n++] = *p == '/' ? '_' : *p;
    name[n] = 0;
    if (mkdir(name, 0700) == 0 && chdir(name) == 0) {
      qelm_fs_t* fs = qelm_fs_new_auto();
      /* Unlike a device name, a directory name that is not UTF-8 must not stop the file system
         object from being made. */
      made &= fs != NULL;
      qelm_fs_free(fs);
      qelm_app_builder_free(qelm_app_builder_new());
      char here[PATH_MAX];
      /* The directory is removed while it is still the current one, after which the constructor
         has to return NULL. */
      if (getcwd(here, sizeof here) && rmdir(here) == 0) made &= qelm_fs_new_auto() == NULL;
      if (chdir(scratch) != 0) made = 0;
    } else {
      made = 0;
    }
  }
  for (size_t v = 0; v < 5; ++v) {
    const char* vars[] = {"QELM_DB_HOST", "QELM_DB_PORT", "QELM_DB_NAME", "QELM_DB_USER", "QELM_DB_PASSWORD"};
    unsetenv(vars[v]);
  }

  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  CHECK(made);
  CHECK(returned_utf8);
  size_t n = 0;
  unsigned char* err = read_all(err_fd, &n);
  CHECK(err != NULL);
  if (err) CHECK(safe_lines("standard error", err, n, 65536));
  free(err);
  close(err_fd);
  unlink(err_path);

  /* The path is relative to the scratch directory, which is still current. A log that was not
     written is no failure; one that exists must meet the same rules as standard error. */
  int log = open(".qlm/logs/qlm.log", O_RDONLY);
  if (log >= 0) {
    unsigned char* logged = read_all(log, &n);
    CHECK(logged != NULL);
    if (logged) CHECK(safe_lines("log", logged, n, 65536));
    free(logged);
    close(log);
  }
  CHECK(chdir(home) == 0);
  rmdir(scratch);
  for (size_t i = 0; i < count; ++i) free(texts[i].bytes);
  return report();
}
