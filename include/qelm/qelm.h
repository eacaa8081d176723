/* qelm: the C surface. Strings returned by the library are freed with
 * qelm_string_free; every free function accepts NULL. */
#ifndef QELM_QELM_H
#define QELM_QELM_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QELM_API __attribute__((visibility("default")))
#else
#define QELM_API
#endif

/* Does nothing; returns 0. */
QELM_API int qelm_init(void);
/* Does nothing. */
QELM_API void qelm_cleanup(void);
/* A new string holding the library version; free with qelm_string_free. */
QELM_API char* qelm_version(void);
/* Frees a string returned by this library; NULL does nothing. */
QELM_API void qelm_string_free(char* s);

#ifdef __cplusplus
}
#endif

#endif
