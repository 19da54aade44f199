// The session's recursive lock, its slow paths: spin on the holder's word, then sleep on a
// condition; the barrier that lets a release go without a fence of its own.
#include "spin_recursive_lock.h"

#include <algorithm>
#include <exception>
#include <system_error>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vimo::internal {

namespace {

static_assert(std::atomic<std::thread::id>::is_always_lock_free,
              "the holder's word must be a plain atomic, not one behind a hidden lock");

// Pauses a thread spends spinning before it sleeps: tens of microseconds at most, longer than
// a hand-over between busy threads takes, far shorter than a time slice.
constexpr int spinPauses = 2000;
// The most pauses between two looks at the lock: waiters back off, doubling their pause, so
// that the holder keeps the lock's line while it takes the lock again and again.
constexpr int longestPause = 16;

void throwIfFailed(int error) {
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "vimo session lock");
  }
}

// Tells the processor that this is a spin loop, so that it yields to its sibling thread.
void relax() noexcept {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Makes every running thread of the process pass a full memory barrier; false if it cannot.
// Once it has worked it always does: the kernel keeps the process registered for good, its
// children too. Wine's stand-in for the Windows call does nothing, so Windows has none.
bool barrierAllThreads() noexcept {
#if defined(__linux__)
  return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

// Readies the barrier for this process; true if it works.
bool registerBarrier() noexcept {
#if defined(__linux__)
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
         barrierAllThreads();
#else
  return false;
#endif
}

}  // namespace

SpinRecursiveLock::SpinRecursiveLock() : processBarrier_(registerBarrier()) {
  throwIfFailed(pthread_mutex_init(&mutex_, nullptr));
  const int error = pthread_cond_init(&woken_, nullptr);
  if (error != 0) {
    pthread_mutex_destroy(&mutex_);
    throwIfFailed(error);
  }
}

SpinRecursiveLock::~SpinRecursiveLock() {
  pthread_cond_destroy(&woken_);
  pthread_mutex_destroy(&mutex_);
}

void SpinRecursiveLock::waitToTake(std::thread::id self) {
  if (!spinToTake(self)) {
    sleepToTake(self);
  }
}

bool SpinRecursiveLock::spinToTake(std::thread::id self) noexcept {
  int pause = 1;
  for (int spun = 0; spun < spinPauses; spun += pause) {
    // Reads until the lock looks free, so that waiters do not take the line from the holder.
    if (holder_.load(std::memory_order_relaxed) == std::thread::id()) {
      std::thread::id free;
      if (holder_.compare_exchange_weak(free, self, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return true;
      }
    }
    for (int i = 0; i < pause; ++i) {
      relax();
    }
    pause = std::min(pause * 2, longestPause);
  }
  return false;
}

void SpinRecursiveLock::sleepToTake(std::thread::id self) {
  throwIfFailed(pthread_mutex_lock(&mutex_));
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // Orders this count before the tries below for releases that have no fence of their own (see
  // sleepersAfterRelease): each release that this sleeper waits for comes after its first try.
  if (processBarrier_) {
    barrierAllThreads();
  }
  int error = 0;
  std::thread::id free;
  while (!holder_.compare_exchange_strong(free, self, std::memory_order_seq_cst)) {
    free = std::thread::id();
    error = pthread_cond_wait(&woken_, &mutex_);
    if (error != 0) {
      break;
    }
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&mutex_);
  throwIfFailed(error);
}

void SpinRecursiveLock::wakeOne() noexcept {
  // Under the mutex, so that a sleeper between its last try and its wait is not missed.
  if (pthread_mutex_lock(&mutex_) != 0 || pthread_cond_signal(&woken_) != 0 ||
      pthread_mutex_unlock(&mutex_) != 0) {
    std::terminate();
  }
}

}  // namespace vimo::internal
