// SPDX-License-Identifier: MIT
// The stores behind Resource: the interface every store implements, the in-memory store, and the
// choice of the process-wide store.
#pragma once

#include <memory>
#include <string>

#include "persist/persist_export.h"

namespace persist {

/// Which of the two attribute spaces a call addresses; the same path may hold one of each.
enum class Kind { plain, secret };

/// A store of string attributes. Resource forwards every call to the process-wide store; a get or
/// set may arrive while no client is registered (a disconnect overtook it) and is served.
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
};

/// Keeps attributes in memory for the life of the process. Thread-safe: reads run side by side.
/// Its lock and maps stay in the library, so that this header names no thread type.
class PERSIST_EXPORT MemoryStore final : public Store {
 public:
  MemoryStore();
  ~MemoryStore() override;

  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  std::string get(Kind kind, const std::string& path, bool& found) override;
  bool set(Kind kind, const std::string& path, const std::string& value) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Makes `store` the process-wide store and returns the one it replaces. Not to be called while
/// another thread is inside a Resource call. Raises std::invalid_argument for nullptr.
PERSIST_EXPORT std::shared_ptr<Store> useStore(std::shared_ptr<Store> store);

/// Returns the process-wide store; an in-memory store until useStore chooses another.
PERSIST_EXPORT std::shared_ptr<Store> currentStore();

/// Returns true while a client is registered.
PERSIST_EXPORT bool clientRegistered();

}  // namespace persist
