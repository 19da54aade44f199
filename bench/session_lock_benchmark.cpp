// The session's lock against the recursive pthread mutex it replaced, both taken and released
// around a test of a flag, as the session check does, by 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>

#include "spin_recursive_lock.h"

namespace {

// The library's former session lock: a recursive pthread mutex, its errors raised.
class PthreadRecursiveMutex {
 public:
  PthreadRecursiveMutex() {
    pthread_mutexattr_t attributes{};
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int error = pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
      throw std::runtime_error("pthread_mutex_init failed");
    }
  }
  ~PthreadRecursiveMutex() { pthread_mutex_destroy(&mutex_); }
  PthreadRecursiveMutex(const PthreadRecursiveMutex&) = delete;
  PthreadRecursiveMutex& operator=(const PthreadRecursiveMutex&) = delete;

  void lock() {
    if (pthread_mutex_lock(&mutex_) != 0) {
      throw std::runtime_error("pthread_mutex_lock failed");
    }
  }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_{};
};

template <typename Lock>
void BM_SessionLock(benchmark::State& state) {
  static Lock lock;  // one for all threads of the benchmark, as the library has one
  static bool open = true;
  long taken = 0;
  for (auto _ : state) {
    const std::lock_guard<Lock> guard(lock);
    benchmark::DoNotOptimize(open);
    ++taken;
  }
  state.SetItemsProcessed(taken);  // summed over threads: takings in all
}
BENCHMARK_TEMPLATE(BM_SessionLock, PthreadRecursiveMutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SessionLock, vimo::internal::SpinRecursiveLock)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
