// A recursive lock for holds of a few nanoseconds: a thread that finds it taken spins a little
// before it sleeps, so that a lock handed between busy threads costs no system call. Taking a
// free lock is one compare-exchange, inline; releasing it one plain store where the system can
// make every thread of a process pass a barrier (Linux), else a store and a read-modify-write.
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
  /// if a thread that must sleep cannot.
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id seen;
    if (holder_.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      depth_ = 1;
    } else if (seen == self) {
      ++depth_;
    } else {
      waitToTake(self);
      depth_ = 1;
    }
  }

  /// Releases one taking; the lock is free when it has been released as often as it was taken.
  /// Only the holder may call it. A wake-up that fails ends the process: no error may escape.
  void unlock() noexcept {
    if (--depth_ != 0) {
      return;
    }
    holder_.store(std::thread::id(), std::memory_order_release);
    if (sleepersAfterRelease() != 0) {
      wakeOne();
    }
  }

 private:
  // The count of sleepers, read after the release: a sleeper counts itself before its last try
  // to take the lock, so either that try finds the lock free or this read sees the sleeper.
  int sleepersAfterRelease() noexcept {
    if (processBarrier_) {
      // The sleeper makes every thread pass a full barrier between its count and its try, so
      // the compiler's order is enough here.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      return sleepers_.load(std::memory_order_relaxed);
    }
    // A read-modify-write reads the newest count; if the sleeper counts itself after it, the
    // count reads this release too, and so does the sleeper's try.
    return sleepers_.fetch_add(0, std::memory_order_acq_rel);
  }

  void waitToTake(std::thread::id self);
  bool spinToTake(std::thread::id self) noexcept;
  void sleepToTake(std::thread::id self);
  void wakeOne() noexcept;

  // The holder, or no thread when free. A thread sees its own id here only while it holds it.
  std::atomic<std::thread::id> holder_{};
  // Threads asleep or going to sleep on the condition, counted under the mutex.
  std::atomic<int> sleepers_{0};
  // Times the holder has taken the lock; read and written by the holder alone.
  std::size_t depth_ = 0;
  // True if a sleeper can make every thread of the process pass a full barrier, so that a
  // release needs none of its own. Set once, before the lock is used.
  bool processBarrier_ = false;
  // Native objects, destroyed with the lock: a statically initialised one would keep what it
  // acquires under contention (an event handle on Windows) past an unload of the library.
  pthread_mutex_t mutex_{};
  pthread_cond_t woken_{};
};

}  // namespace vimo::internal
