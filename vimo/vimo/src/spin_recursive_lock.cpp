// The session's recursive lock: spin on the holder's word, then sleep on a condition.
#include "spin_recursive_lock.h"

#include <algorithm>
#include <exception>
#include <system_error>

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

}  // namespace

SpinRecursiveLock::SpinRecursiveLock() {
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

void SpinRecursiveLock::lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  if (!spinToTake(self)) {
    sleepToTake(self);
  }
  depth_ = 1;
}

void SpinRecursiveLock::unlock() noexcept {
  if (--depth_ != 0) {
    return;
  }
  // Sequentially consistent, with the count of sleepers read after it: a sleeper counts itself
  // before its last try, so either that try finds the lock free or this release sees it.
  owner_.store(std::thread::id(), std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) == 0) {
    return;
  }
  // Under the mutex, so that a sleeper between its last try and its wait is not missed.
  if (pthread_mutex_lock(&mutex_) != 0 || pthread_cond_signal(&woken_) != 0 ||
      pthread_mutex_unlock(&mutex_) != 0) {
    std::terminate();
  }
}

bool SpinRecursiveLock::spinToTake(std::thread::id self) noexcept {
  int pause = 1;
  for (int spun = 0; spun < spinPauses; spun += pause) {
    // Reads until the lock looks free, so that waiters do not take the line from the holder.
    if (owner_.load(std::memory_order_relaxed) == std::thread::id()) {
      std::thread::id free;
      if (owner_.compare_exchange_weak(free, self, std::memory_order_acquire,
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
  int error = 0;
  std::thread::id free;
  while (!owner_.compare_exchange_strong(free, self, std::memory_order_seq_cst)) {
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

}  // namespace vimo::internal
