// vimo: string attributes of the persistent attribute store, typed attribute keys and change
// notifications, for the modules of one process.
//
// Errors: no function here catches anything or returns a status. What the store, the trace
// library, the standard library or a callback raises reaches the caller unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vimo/vimo_export.h"

namespace vimo {

// ---- Attribute access --------------------------------------------------------------------------
// The first access after load, or after disconnect(), registers the process as the store client
// "vimo" (the store session). Registration is serialised by one process-wide lock, so concurrent
// first accesses register once; the store calls themselves run outside that lock, side by side.
// Paths and values are byte strings handed to the store unchanged; no path or value is traced.

/// Returns the value of the plain attribute at `path`, as the store returns it (the store's
/// answer for a missing attribute included). Raises what the registration or the store raises.
VIMO_EXPORT std::string read(const std::string& path);

/// As read(), for the secret attribute at `path`.
VIMO_EXPORT std::string readSecret(const std::string& path);

/// Stores `value` as the plain attribute at `path`. A store that refuses by answering false is
/// not reported; errors the store raises pass through.
VIMO_EXPORT void write(const std::string& path, const std::string& value);

/// As write(), for the secret attribute at `path`.
VIMO_EXPORT void writeSecret(const std::string& path, const std::string& value);

/// Ends the store session if it is open; the next attribute access opens it again. One call
/// closes the session for the whole process. Does not wait for reads and writes in flight.
VIMO_EXPORT void disconnect();

// ---- Key utilities -----------------------------------------------------------------------------

/// Returns the type of a key of the form `<type>:/<rest>`: the bytes before the first ":/".
/// A key without ":/", or with a ":" after its first ":/", is a caller error handed to
/// Assertion::fatal, which does not return (it aborts the process or raises, as it is set).
VIMO_EXPORT std::string keyType(const std::string& key);

/// Translates an enumeration text into its number. There is no table behind it: it answers 1
/// for every text and count.
VIMO_EXPORT int translateFromEnumString(const std::string& text, int count);

}  // namespace vimo

// ---- Flat interface ----------------------------------------------------------------------------
// For callers that pass only zero-terminated byte strings. Results are copied into the caller's
// `buffer` of `size` bytes: for size >= 1 the result arrives whole with its zero byte if it fits,
// else cut to its first size - 1 bytes; the buffer's last byte is always set to zero, bytes
// between the result's zero and the last byte keep what they held, and nothing tells that a
// result was cut. For size <= 0 the buffer is not written. Pointers are not checked.

/// Reads the plain attribute at `path` into `buffer`, as vimo::read does.
VIMO_EXPORT void read(const char* path, char* buffer, int size);

/// Stores `value` as the plain attribute at `path`, as vimo::write does.
VIMO_EXPORT void write(const char* path, const char* value);

/// Copies the type of `key` into `buffer`, as vimo::keyType gives it; never touches the store. A
/// broken key goes to Assertion::fatal and the buffer is not written.
VIMO_EXPORT void keyType(const char* key, char* buffer, int size);
