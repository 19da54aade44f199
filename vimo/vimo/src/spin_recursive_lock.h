// A recursive lock for holds of a few nanoseconds: a thread that finds it taken spins a little
// before it sleeps, so that a lock handed between busy threads costs no system call.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <thread>

namespace vimo::internal {

class SpinRecursiveLock {
 public:
  /// Raises std::system_error if the lock's means of waiting cannot be made.
  SpinRecursiveLock();
  ~SpinRecursiveLock();
  SpinRecursiveLock(const SpinRecursiveLock&) = delete;
  SpinRecursiveLock& operator=(const SpinRecursiveLock&) = delete;

  /// Takes the lock, again without blocking on a thread that holds it. Raises std::system_error
  /// if a thread that must wait cannot.
  void lock();
  /// Releases one taking; the lock is free when it has been released as often as it was taken.
  /// Only the holder may call it. A wake-up that fails ends the process: no error may escape.
  void unlock() noexcept;

 private:
  bool spinToTake(std::thread::id self) noexcept;
  void sleepToTake(std::thread::id self);

  // The holder, or no thread when free. A thread sees its own id here only while it holds it.
  std::atomic<std::thread::id> owner_{};
  // Threads asleep or going to sleep on the condition, counted under the mutex.
  std::atomic<int> sleepers_{0};
  // Times the holder has taken the lock; read and written by the holder alone.
  std::size_t depth_ = 0;
  // Native objects, destroyed with the lock: a statically initialised one would keep what it
  // acquires under contention (an event handle on Windows) past an unload of the library.
  pthread_mutex_t mutex_{};
  pthread_cond_t woken_{};
};

}  // namespace vimo::internal
