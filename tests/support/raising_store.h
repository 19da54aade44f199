/* SPDX-License-Identifier: MIT */
/* A store whose every call raises the error that a test names, made the process-wide store by a
 * call that C programs can make too. */
#ifndef VIMO_TESTS_RAISING_STORE_H
#define VIMO_TESTS_RAISING_STORE_H

#include "vimo/vimo_c.h" /* VIMO_CALL */

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the process-wide store one that raises, from every call, the error named by `error`:
 * "outcome-unknown", "locked", "invalid-value", "feed-gap", "store-error", "invalid-argument",
 * "out-of-memory", "fatal" (the assertion library's), "unknown" (no std::exception) or
 * "refused" (a set that answers false, the others raise as "store-error"). Returns 0, or -1 for
 * a name it does not know. */
int VIMO_CALL raising_store_use(const char* error);

#ifdef __cplusplus
}
#endif

#endif
