// SPDX-License-Identifier: MIT
// The trace library: leveled trace records, written one line each.
#pragma once

#include "trace/trace_export.h"

/// A message made by kel_trc_msg and handed, unchanged, to kel_trc_log, which frees it.
struct KelTrcMessage;

/// Returns non-zero if records of `level` are to be written. Also remembers `level` for the
/// next message made on this thread, so that its record carries it.
TRACE_EXPORT int trace_enabled(int level);

/// Makes a message holding a copy of the zero-terminated `text`.
TRACE_EXPORT KelTrcMessage* kel_trc_msg(const char* text);

/// Writes one record of `message` from `function` at `file`:`line` for `component`, then frees
/// `message`, also when writing fails (the error then passes to the caller).
TRACE_EXPORT void kel_trc_log(const char* file, int line, const char* function,
                              const char* component, KelTrcMessage* message);
