// SPDX-License-Identifier: MIT
// vimo: string attributes of the persistent attribute store, typed attribute keys and change
// notifications, for the modules of one process.
//
// Errors: no function here catches anything or returns a status. What the store, the trace
// library, the standard library or a callback raises reaches the caller unchanged.
//
// Defining VIMO_NO_FLAT_FUNCTIONS before the include leaves the flat functions of the global
// namespace (read, write, keyType) out, for callers that use only namespace vimo.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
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
/// not reported; errors the store raises pass through. A write that the store took in but could
/// not confirm raises persist::OutcomeUnknown, a persist::StoreError: it may or may not have been
/// stored, and reading the attribute back shows whether it is. The library's stores raise a plain
/// persist::StoreError only for a write that was not stored.
VIMO_EXPORT void write(const std::string& path, const std::string& value);

/// As write(), for the secret attribute at `path`; persist::OutcomeUnknown included.
VIMO_EXPORT void writeSecret(const std::string& path, const std::string& value);

/// Returns the value of the plain attribute at `path`, or nothing if the store holds none: an
/// empty attribute is the empty string. Raises what the registration or the store raises.
VIMO_EXPORT std::optional<std::string> find(const std::string& path);

/// As find(), for the secret attribute at `path`.
VIMO_EXPORT std::optional<std::string> findSecret(const std::string& path);

/// Removes the plain attribute at `path`; returns true if there was one. A removal the store could
/// not confirm raises persist::OutcomeUnknown, as a write does; a store without removals raises
/// persist::NotSupported.
VIMO_EXPORT bool remove(const std::string& path);

/// As remove(), for the secret attribute at `path`.
VIMO_EXPORT bool removeSecret(const std::string& path);

/// The paths of the plain attributes that start with `prefix` (all of them for ""), in byte
/// order. A store without listings raises persist::NotSupported.
VIMO_EXPORT std::vector<std::string> list(const std::string& prefix);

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

// ---- Change notifications ----------------------------------------------------------------------
// A caller collects callbacks in a Notifications list and, when it learns that an attribute has
// changed, hands the change to all of them with sendNotifications(key, value). Nothing in the
// library watches the store or sends by itself. A Notification<T> listener picks out one key and
// delivers the value as T; it has the list callback's call shape, so it is added like any other:
//
//   vimo::Notifications changes;
//   changes.addNotification(vimo::Notification<int>("display:/brightness", setBrightness));
//   changes.addNotification(vimo::Notification<bool>("display:/mode", [](bool) { redraw(); }));
//   changes.sendNotifications("display:/brightness", "70");  // setBrightness(70)
//
// Thread safety: sends on one list, and calls of one listener, may run on several threads at once
// as far as the callbacks allow, and a callback may send on the same list again. Adding to,
// assigning to, moving from or destroying a list or listener must not overlap any other use of it.

/// The callback a Notifications list holds: called with (key, value).
using NotificationCallback = std::function<void(const std::string&, const std::string&)>;

/// An ordered fan-out list of callbacks. Entries are copies of what was added; they are never
/// removed one by one: assign an empty list to drop them all.
class VIMO_EXPORT Notifications {
 public:
  /// An empty list; allocates nothing.
  Notifications();
  /// Copies every entry of `other`, in its order. Raises std::bad_alloc (or a callable's own copy
  /// error) and then leaves nothing behind.
  Notifications(const Notifications& other);
  /// Takes over the entries of `other` whole; `other` is left empty.
  Notifications(Notifications&& other) noexcept;
  /// Destroys the entries, first to last.
  ~Notifications();
  /// Replaces the entries by copies of those of `other`; the former callables are destroyed.
  /// Assigning a list to itself changes nothing. If copying fails the list is valid but its
  /// entries are unspecified.
  Notifications& operator=(const Notifications& other);
  /// Destroys the own entries, then takes over those of `other`, which is left empty. Assigning
  /// a list to itself changes nothing.
  Notifications& operator=(Notifications&& other) noexcept;

  /// Appends a copy of `notification` at the end. An empty callback is accepted. Raises
  /// std::length_error ("vector<T> too long") on a full list and std::bad_alloc when memory
  /// runs out; the list is then unchanged.
  void addNotification(NotificationCallback notification);

  /// Calls every entry once, first to last, with the caller's own `key` and `value` objects, on
  /// the calling thread. Copies and allocates nothing. An empty entry raises
  /// std::bad_function_call and what an entry raises passes out unchanged; either ends the send,
  /// and the entries behind are not called. The list never changes.
  void sendNotifications(const std::string& key, const std::string& value) const;

  /// The entries, in the order of addition.
  std::vector<NotificationCallback> notifications;
};

/// The parameter type of a listener's callback: T, or `const std::string&` for the string listener.
template <typename T>
using NotificationValue = std::conditional_t<std::is_same_v<T, std::string>, const std::string&, T>;

/// A listener for one attribute key that delivers the changed value as T: int, bool or
/// std::string. Called with (key, value), it ignores every key but its own (compared byte for
/// byte, no trimming, no case folding) and calls `callback` once with the converted value:
/// - int: the decimal number at the start of the value, as strtol reads it in base 10 (leading
///   white space and one sign allowed, anything after the digits ignored, 0 where there is no
///   number), clamped to the 32-bit range. Never an error.
/// - bool: always true. The value is translated by translateFromEnumString, which answers 1 for
///   every text, so a bool listener means "this key changed", whatever the value says.
/// - std::string: the caller's own value string, by reference.
/// A matching call with an empty callback raises std::bad_function_call; what the callback raises
/// passes out unchanged. A non-matching call reads nothing but the key and allocates nothing.
template <typename T, typename = void>
class VIMO_EXPORT Notification {
 public:
  /// Listens for `key` and delivers to `callback`, which may be empty.
  Notification(const std::string& key, std::function<void(NotificationValue<T>)> callback);
  Notification(const Notification& other);
  /// Takes over the key and callback of `other`, which is left with the empty key and an empty
  /// callback.
  Notification(Notification&& other) noexcept;
  /// Copies the key and callback of `other`. On failure the listener is exactly as it was.
  /// Assigning a listener to itself copies nothing and cannot fail.
  Notification& operator=(const Notification& other);
  /// Releases the own key and callable, then takes over those of `other`, which is left with the
  /// empty key and an empty callback. Assigning a listener to itself changes nothing.
  Notification& operator=(Notification&& other) noexcept;
  ~Notification();

  /// Delivers `value`, converted to T, to the callback if `key` is this listener's own key.
  void operator()(const std::string& key, const std::string& value) const;

  /// The key this listener answers to, exactly as given.
  std::string key;
  /// The callback that receives the converted value.
  std::function<void(NotificationValue<T>)> callback;
};

// ---- Watching the store -----------------------------------------------------------------------

/// Feeds a Notifications list with the store's changes of plain attributes whose paths start with
/// a prefix, made by any thread or process, on the thread that calls deliver(); the library starts
/// no thread. Each change is sent as (path, value), in commit order; a removal is sent with the
/// empty value, as read() answers for a missing attribute. Secrets are not delivered.
///
///   vimo::Notifications changes;
///   changes.addNotification(vimo::Notification<int>("display:/brightness", setBrightness));
///   vimo::Watch watch("display:/", changes);
///   for (;;) watch.deliver(std::chrono::seconds(1));
///
/// The watch reads the process-wide store's change feed, which keeps the newest change of each
/// path: a path changed twice between two calls may come once, with its newest value. The list is
/// held by reference and must outlive the watch. One watch must not be used by two threads at
/// once. Store errors pass through; a store without a change feed raises persist::NotSupported.
class VIMO_EXPORT Watch {
 public:
  /// Watches the paths that start with `prefix` (every path for "") and sends to `notifications`.
  /// Starts at the feed's end: the changes committed after the call are delivered. Opens the
  /// store session as an attribute access does.
  Watch(const std::string& prefix, Notifications& notifications);

  /// Waits up to `wait` for changes under the prefix and sends each one that has come to the list;
  /// returns how many it sent, 0 if none came in time. The watch remembers its place: the next
  /// call goes on after the last change sent. A change whose send raises counts as sent, and the
  /// error passes out; the changes after it come with the next call.
  ///
  /// When the store no longer keeps the changes after the watch's place (the feed has forgotten
  /// removals the watch has not seen), this raises persist::FeedGap and moves the watch to the
  /// feed's end: read the attributes under the prefix again (list and find), then go on calling
  /// deliver(), which sends every change made after the gap was found.
  std::size_t deliver(std::chrono::milliseconds wait);

 private:
  std::string prefix_;
  Notifications* notifications_;
  std::uint64_t position_;
};

namespace detail {

/// Reads the decimal number at the start of `text` as strtol reads it in base 10, clamped to the
/// 32-bit range: white space, one sign, then digits; 0 where there are none. No locale, no error.
inline int decimalPrefix(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    ++text;
  }
  while (*text == '0') {
    ++text;
  }
  // Eleven significant digits exceed the 32-bit range in any case and fit 64 bits; more digits
  // than that only clamp.
  constexpr int significant = 11;
  std::uint64_t magnitude = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9' && digits < significant; ++text, ++digits) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*text - '0');
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (magnitude >= limit || (*text >= '0' && *text <= '9')) {
    return negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  const int number = static_cast<int>(magnitude);
  return negative ? -number : number;
}

inline void deliver(const std::function<void(int)>& callback, const std::string& value) {
  callback(decimalPrefix(value.c_str()));
}

inline void deliver(const std::function<void(bool)>& callback, const std::string& value) {
  callback(translateFromEnumString(value, 2) == 1);
}

inline void deliver(const std::function<void(const std::string&)>& callback,
                    const std::string& value) {
  callback(value);
}

}  // namespace detail

// Defined here so that a caller's compiler can inline the key test: listeners of other keys cost
// a length comparison and, for equal lengths, a byte comparison, and no call into the library.
template <typename T, typename U>
inline void Notification<T, U>::operator()(const std::string& givenKey,
                                           const std::string& value) const {
  if (givenKey.size() != key.size() ||
      std::char_traits<char>::compare(givenKey.data(), key.data(), key.size()) != 0) {
    return;
  }
  detail::deliver(callback, value);
}

extern template class Notification<int>;
extern template class Notification<bool>;
extern template class Notification<std::string>;

}  // namespace vimo

#ifndef VIMO_NO_FLAT_FUNCTIONS

// ---- Flat interface ----------------------------------------------------------------------------
// For callers that pass only zero-terminated byte strings. Results are copied into the caller's
// `buffer` of `size` bytes: for size >= 1 the result arrives whole with its zero byte if it fits,
// else cut to its first size - 1 bytes; the buffer's last byte is always set to zero, bytes
// between the result's zero and the last byte keep what they held, and nothing tells that a
// result was cut. For size <= 0 the buffer is not written. Pointers are not checked.

/// Reads the plain attribute at `path` into `buffer`, as vimo::read does.
VIMO_EXPORT void read(const char* path, char* buffer, int size);

/// Stores `value` as the plain attribute at `path`, as vimo::write does, persist::OutcomeUnknown
/// included.
VIMO_EXPORT void write(const char* path, const char* value);

/// Copies the type of `key` into `buffer`, as vimo::keyType gives it; never touches the store. A
/// broken key goes to Assertion::fatal and the buffer is not written.
VIMO_EXPORT void keyType(const char* key, char* buffer, int size);

// The host's read(int, void*, size_t) and the flat read both take read(STDIN_FILENO, buffer, n)
// for a char buffer: the literal 0 converts to the path, the buffer matches the flat read exactly
// and the descriptor and size match the host's, so neither is the better match and the call is
// ambiguous. This overload matches a descriptor, a char buffer and an integer size exactly, so it
// wins, and hands the call to the host's read as it stands where the caller calls, found through
// a buffer type of the global namespace (argument-dependent lookup). Where there is no host read
// it drops out and changes nothing. It is compiled into the caller; the library has no such
// function.
struct VimoHostBuffer;

template <typename Size, typename = std::enable_if_t<std::is_integral_v<Size>>>
inline auto read(int descriptor, char* buffer, Size size)
    -> decltype(read(descriptor, static_cast<VimoHostBuffer*>(static_cast<void*>(buffer)), size)) {
  return read(descriptor, static_cast<VimoHostBuffer*>(static_cast<void*>(buffer)), size);
}

#endif  // VIMO_NO_FLAT_FUNCTIONS
