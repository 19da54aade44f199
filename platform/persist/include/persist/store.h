// SPDX-License-Identifier: MIT
// The stores behind Resource: the interface every store implements, the in-memory store, and the
// choice of the process-wide store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "persist/persist_export.h"

namespace persist {

/// The environment variable naming the store.
inline constexpr const char* storeVariable = "VIMO_STORE";

/// Which space a call addresses; the same path may hold one entry of each. `lock` holds the
/// locks a layer of a stack sets (see stack_store.h): its path is the path or prefix locked and
/// its value lockOfPath or lockOfPrefix. No attribute's path reaches it.
enum class Kind { plain, secret, lock };

/// The value of a lock entry: it covers its path alone, or every path that starts with it.
inline constexpr const char* lockOfPath = "path";
inline constexpr const char* lockOfPrefix = "prefix";

/// A failure of a store: it cannot be reached, read or written, or a secret does not open. The
/// message says what and where, never a value.
class PERSIST_EXPORT StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Raised by an operation that a store does not offer.
class PERSIST_EXPORT NotSupported : public StoreError {
 public:
  using StoreError::StoreError;
};

/// Raised by Store::changesAfter when the changes after the position asked for are no longer
/// kept: a reader that resumed there would miss some. It must start again from the attributes.
class PERSIST_EXPORT FeedGap : public StoreError {
 public:
  using StoreError::StoreError;
};

/// Raised by a write that may or may not have been stored: the store took it in, but could not
/// confirm it (a failed sync after the log was written; a request sent and not answered by its
/// deadline). A reader learns the outcome by reading the attribute back.
class PERSIST_EXPORT OutcomeUnknown : public StoreError {
 public:
  using StoreError::StoreError;
};

/// Raised by a write of a path that a layer of the stack locks. Nothing was written; the message
/// names the layer that holds the lock.
class PERSIST_EXPORT Locked : public StoreError {
 public:
  using StoreError::StoreError;
};

/// Raised by a write of a value that the path's schema refuses (see schema.h). Nothing was
/// written; the message names the rule and the schema file.
class PERSIST_EXPORT InvalidValue : public StoreError {
 public:
  using StoreError::StoreError;
};

/// What a store offers and where its limits lie, so that a caller need not know its class.
struct Description {
  bool batches = false;                 ///< apply() changes several attributes together
  bool compareAndSet = false;           ///< compareAndSet() is offered
  bool feed = false;                    ///< feedEnd() and changesAfter() are offered
  bool locks = false;                   ///< it keeps Kind::lock entries
  std::size_t longestPath = SIZE_MAX;   ///< in bytes
  std::size_t longestValue = SIZE_MAX;  ///< in bytes, before sealing for a secret
  /// The most attributes that apply() changes in one call; several writes of one path and kind
  /// count once. A longer batch is refused whole.
  std::size_t longestBatch = SIZE_MAX;
  /// Whether its data exists yet: false for a durable store whose file is not made, so that a
  /// read may say "no store" where it would otherwise find nothing.
  bool exists = true;
};

/// One committed change, as the change feed gives it. The feed keeps the newest change of each
/// path: changes of one path that a reader has not read yet may come to it as the newest alone.
struct Change {
  std::uint64_t position = 0;  ///< its place in commit order; a reader resumes after it
  Kind kind = Kind::plain;
  std::string path;
  bool removed = false;  ///< a removal, else a set
  std::string value;     ///< a plain set's or a lock's value; empty for a secret or a removal
};

/// One write of a batch: a set, or a removal when `value` is empty.
struct Write {
  Kind kind = Kind::plain;
  std::string path;
  std::optional<std::string> value;  ///< the value to set; none for a removal

  static Write set(Kind kind, std::string path, std::string value) {
    return {kind, std::move(path), std::move(value)};
  }
  static Write removal(Kind kind, std::string path) { return {kind, std::move(path), {}}; }
};

/// A store of string attributes. Resource forwards every call to the process-wide store; a get or
/// set may arrive while no client is registered (a disconnect overtook it) and is served.
/// The operations with a default body came later: a store that does not override them raises
/// NotSupported.
class PERSIST_EXPORT Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store();

  /// Called when the process registers as client `name`; an exception refuses the registration.
  virtual void registerClient(const std::string& name) = 0;
  /// Called when the registration ends.
  virtual void unregisterClient() = 0;
  /// Returns the value at `path`, or the empty string, and sets `found` if it exists.
  virtual std::string get(Kind kind, const std::string& path, bool& found) = 0;
  /// Stores `value` at `path`; returns true if it was stored.
  virtual bool set(Kind kind, const std::string& path, const std::string& value) = 0;

  /// The paths of `kind` that start with `prefix`, in byte order.
  virtual std::vector<std::string> list(Kind kind, const std::string& prefix);
  /// Removes the attribute at `path`; returns true if there was one.
  virtual bool remove(Kind kind, const std::string& path);
  /// Makes every write of `writes`, in order, or none: a reader sees all of them or none, and
  /// the feed gives them together, with no other change between them. A removal of a missing
  /// attribute changes nothing. Returns how many removals found their attribute.
  virtual std::size_t apply(const std::vector<Write>& writes);
  /// Removes every entry of `kind` whose path starts with `prefix`, all or none, as one change:
  /// the feed gives the removals together, and entries of the other kinds stay. Returns how many
  /// it removed. However many there are, the store's batch limit does not apply where the store
  /// removes a range at once (the etcd store); the default lists the paths and applies their
  /// removals as one batch, so an entry that another writer sets between the two may stay, as if
  /// set just after. A store without batches raises NotSupported. Raises std::invalid_argument
  /// for an empty prefix, which would remove everything: that is a mistake of the caller, not a
  /// failure of the store.
  virtual std::size_t removePrefix(Kind kind, const std::string& prefix);
  /// Stores `value` at `path` only if the attribute holds `expected` now, or, for no `expected`,
  /// only if there is none; returns whether it stored it. No other write comes between the
  /// comparison and the set.
  virtual bool compareAndSet(Kind kind, const std::string& path,
                             const std::optional<std::string>& expected, const std::string& value);
  /// The position of the newest change committed so far (0 before the first): a reader that
  /// starts there sees every change committed after the call.
  virtual std::uint64_t feedEnd();
  /// Up to `limit` changes committed after `position`, by any thread or process, oldest first;
  /// waits up to `wait` for the first while there is none, and returns none if it times out.
  /// Raises FeedGap if changes after `position` are no longer kept, and StoreError once the store
  /// is gone from its place (a durable store's file, or a folder above it, deleted, moved or
  /// replaced), after every change it held was given.
  virtual std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                           std::chrono::milliseconds wait);
  /// Gives the space that the store's data no longer takes back to the system now, and returns
  /// the bytes given back. The default raises NotSupported: a store that keeps no file of its own
  /// has none to give.
  virtual std::uint64_t compact();
  /// What the store keeps where, for people: pairs such as ("store", file name).
  virtual std::vector<std::pair<std::string, std::string>> places();
  /// What it offers; opens nothing. The default describes a store with the four first
  /// operations alone.
  virtual Description describe();

 protected:
  /// Raises std::invalid_argument for the empty prefix, which removePrefix() refuses.
  static void refuseEmptyPrefix(const std::string& prefix);
};

/// Keeps attributes in memory for the life of the process. Thread-safe: reads run side by side.
/// Its change feed holds the changes of this store's own callers.
/// Its lock and maps stay in the library, so that this header names no thread type.
class PERSIST_EXPORT MemoryStore final : public Store {
 public:
  MemoryStore();
  ~MemoryStore() override;

  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  std::string get(Kind kind, const std::string& path, bool& found) override;
  bool set(Kind kind, const std::string& path, const std::string& value) override;
  std::vector<std::string> list(Kind kind, const std::string& prefix) override;
  bool remove(Kind kind, const std::string& path) override;
  std::size_t apply(const std::vector<Write>& writes) override;
  bool compareAndSet(Kind kind, const std::string& path, const std::optional<std::string>& expected,
                     const std::string& value) override;
  std::uint64_t feedEnd() override;
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                   std::chrono::milliseconds wait) override;
  std::vector<std::pair<std::string, std::string>> places() override;
  Description describe() override;

  /// The feed keeps a removal while it is among this many newest positions; a reader further
  /// behind gets FeedGap.
  static constexpr std::size_t removalsKept = 100000;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Makes `store` the process-wide store and returns the one it replaces. Not to be called while
/// another thread is inside a Resource call. Raises std::invalid_argument for nullptr.
PERSIST_EXPORT std::shared_ptr<Store> useStore(std::shared_ptr<Store> store);

/// The store that `setting` names, as the environment variable VIMO_STORE does; files that the
/// setting does not name (the key file) come from the environment. An etcd:// setting loads the
/// etcd store's module, libvimo-persist-etcd, from the folder of this library alone. Raises
/// StoreError for a setting that names no store this build has, and for an etcd:// one when the
/// module there is missing, of another version or open to other users' changes. Nothing is
/// opened until the first call.
PERSIST_EXPORT std::shared_ptr<Store> storeFromSetting(const std::string& setting);

/// The store that VIMO_STORE names, else the default store: the durable store where it is built,
/// the registry store on Windows, else an in-memory store.
PERSIST_EXPORT std::shared_ptr<Store> userStoreFromEnvironment();

/// The user's store from the environment, stacked over the layers of the profile where there is
/// one (stack_store.h).
PERSIST_EXPORT std::shared_ptr<Store> storeFromEnvironment();

/// Returns the process-wide store; the store from the environment until useStore chooses
/// another.
PERSIST_EXPORT std::shared_ptr<Store> currentStore();

/// Returns true while a client is registered.
PERSIST_EXPORT bool clientRegistered();

}  // namespace persist
