/* SPDX-License-Identifier: MIT */
/* The C interface of vimo, for C and for the foreign-function interface of any language: the
 * process-wide store that the C++ library uses, by paths and values of bytes with their sizes (a
 * zero byte is a byte like any other), with a status for every outcome. No call raises an
 * exception or ends the process; a failed call leaves a message for vimo_last_error.
 *
 * Memory: the library keeps no pointer that it is given and returns none that the caller must
 * free. A value is copied into the caller's buffer, without a terminating zero; the pointers that
 * a callback receives are valid only during that callback. A NULL pointer is accepted with a size
 * of 0 alone. Every function and callback is cdecl on Windows. Every function is thread-safe. */
#ifndef VIMO_VIMO_C_H
#define VIMO_VIMO_C_H

#include <stddef.h>
#include <stdint.h>

#include "vimo_c/vimo_c_export.h"

#if defined(_WIN32)
#define VIMO_CALL __cdecl
#else
#define VIMO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* NOLINTBEGIN(modernize-use-using): C has typedef alone */

typedef enum vimo_status {
  VIMO_OK = 0,
  VIMO_NOT_FOUND = 1,        /* no attribute at the path */
  VIMO_TOO_SMALL = 2,        /* the buffer is too small; *value_size is the size needed */
  VIMO_STORE_ERROR = 3,      /* the store cannot be reached, read or written, or the call failed */
  VIMO_OUTCOME_UNKNOWN = 4,  /* the write may or may not be stored: read it back */
  VIMO_LOCKED = 5,           /* a layer of the stack locks the path; nothing was written */
  VIMO_INVALID_VALUE = 6,    /* the path's schema refuses the value; nothing was written */
  VIMO_CONDITION_FAILED = 7, /* compare-and-set: the attribute is not as expected */
  VIMO_BAD_ARGUMENT = 8,     /* a NULL pointer with a size, no callback, a limit of 0 */
  VIMO_FEED_GAP = 9          /* the changes after the position are no longer kept */
} vimo_status;

/* The space of a change: plain and secret attributes, and the locks of a stack's layers. */
typedef enum vimo_kind { VIMO_KIND_PLAIN = 0, VIMO_KIND_SECRET = 1, VIMO_KIND_LOCK = 2 } vimo_kind;

/* Called by vimo_list for each path; a non-zero result stops the listing. */
typedef int(VIMO_CALL* vimo_list_callback)(void* user, const char* path, size_t path_size);

/* Called by vimo_changes_after for each change, oldest first; a non-zero result stops it. A
 * removal has `removed` non-zero and no value; a secret's change carries no value. */
typedef int(VIMO_CALL* vimo_change_callback)(void* user, uint64_t position, vimo_kind kind,
                                             int removed, const char* path, size_t path_size,
                                             const char* value, size_t value_size);

/* Copies the plain attribute at the path into buffer and sets *value_size to its size. If the
 * value does not fit, writes nothing, sets *value_size to the size needed and answers
 * VIMO_TOO_SMALL (a buffer of NULL and 0 asks for the size). VIMO_NOT_FOUND sets it to 0. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_get(const char* path, size_t path_size, char* buffer,
                                             size_t buffer_size, size_t* value_size);

/* As vimo_get, for the secret attribute at the path. The library's own copies of the secret are
 * wiped before the call returns. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_get_secret(const char* path, size_t path_size,
                                                    char* buffer, size_t buffer_size,
                                                    size_t* value_size);

/* Stores the value as the plain attribute at the path. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_set(const char* path, size_t path_size, const char* value,
                                             size_t value_size);

/* Stores the value as the secret attribute at the path; the library's copies are wiped. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_set_secret(const char* path, size_t path_size,
                                                    const char* value, size_t value_size);

/* Removes the plain attribute at the path; VIMO_NOT_FOUND if there was none. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_remove(const char* path, size_t path_size);

/* Stores the value as the plain attribute at the path only if the attribute holds `expected`
 * now, or, with expect_missing non-zero (and no expected bytes), only if there is none; else
 * answers VIMO_CONDITION_FAILED. No other write comes between the comparison and the set. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_compare_and_set(const char* path, size_t path_size,
                                                         const char* expected, size_t expected_size,
                                                         int expect_missing, const char* value,
                                                         size_t value_size);

/* Calls callback with each plain path that starts with the prefix, in byte order. A callback that
 * stops the listing makes no failure. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_list(const char* prefix, size_t prefix_size,
                                              vimo_list_callback callback, void* user);

/* Sets *position to the position of the newest change committed so far (0 before the first). */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_feed_end(uint64_t* position);

/* Calls callback with up to `limit` changes committed after `position`, oldest first, waiting up
 * to wait_milliseconds for the first while there is none (VIMO_OK and no call if none comes).
 * VIMO_FEED_GAP: the changes after the position are no longer kept, and a reader must start
 * again from the attributes. */
VIMO_C_EXPORT vimo_status VIMO_CALL vimo_changes_after(uint64_t position, size_t limit,
                                                       uint32_t wait_milliseconds,
                                                       vimo_change_callback callback, void* user);

/* The message of this thread's last failed call, "" if none failed; valid until this thread's
 * next failed call. */
VIMO_C_EXPORT const char* VIMO_CALL vimo_last_error(void);

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
}
#endif

#endif /* VIMO_VIMO_C_H */
