// What every process of one registry store shares beside the registry: the lock that writers take
// and the feed's newest position, in kernel objects named after the store.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "registry_keys.h"

namespace persist {

/// The feed's state in a named section of memory: the newest position whose change is complete,
/// and a count that is odd while marks are dropped.
struct SharedFeed {
  volatile LONG ready;   // 0 until the first process that holds the lock filled in `end`
  volatile LONG sweeps;  // odd while removal marks are dropped
  volatile LONGLONG end;
};

class FeedShare {
 public:
  explicit FeedShare(const RegistryKeys& keys) : keys_(keys) {}
  FeedShare(const FeedShare&) = delete;
  FeedShare& operator=(const FeedShare&) = delete;
  ~FeedShare();

  /// The shared state, opened (and made by the first process) on first use.
  volatile SharedFeed& state();

  /// Takes the writers' lock; true if its holder died with it, so that what it left between the
  /// steps of a change must be looked at.
  bool lock();
  void unlock();

  /// The newest complete position as shared now.
  std::uint64_t end();

 private:
  void open();

  const RegistryKeys& keys_;
  std::mutex opening_;
  std::atomic<bool> ready_{false};  // the lock and the shared section are open
  HANDLE writers_ = nullptr;        // the lock that every writing process shares
  HANDLE section_ = nullptr;
  volatile SharedFeed* feed_ = nullptr;
};

}  // namespace persist
