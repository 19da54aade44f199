// What every process of one registry store shares beside the registry, in a named section of
// memory: the lock that writers take, a word that costs no call to the kernel unless another
// holds it, and the feed's newest position.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "registry_keys.h"

namespace persist {

/// The shared state: the writers' lock, the newest position whose change is complete, and a count
/// that is odd while marks are dropped.
struct SharedFeed {
  volatile LONGLONG holder;  // 0 when the lock is free, else the word of the thread that holds it
  volatile LONG ready;       // 0 until the first process that holds the lock filled in `end`
  volatile LONG sweeps;      // odd while removal marks are dropped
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
  /// steps of a change must be looked at. A thread that holds it must not take it again.
  bool lock();
  void unlock();

  /// The newest complete position as shared now.
  std::uint64_t end();

 private:
  void open();
  bool lockContended(LONGLONG me);

  const RegistryKeys& keys_;
  std::mutex opening_;
  std::atomic<bool> ready_{false};  // the wake event and the shared section are open
  HANDLE wake_ = nullptr;           // set by a holder that lets go while others wait
  HANDLE section_ = nullptr;
  volatile SharedFeed* feed_ = nullptr;
};

}  // namespace persist
