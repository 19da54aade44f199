// The session's lock: one holder at a time, across its spinning and its sleeping waiters; free
// again only when released as often as taken; a sleeper woken by the release it waits for;
// free after an error passes through its takings.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spin_recursive_lock.h"
#include "support/background_work.h"

namespace {

using vimo::internal::SpinRecursiveLock;
using namespace std::chrono_literals;

using vimo_test::finishes;
using vimo_test::onAnotherThread;

// True if `work` is still waiting after a while, long beside any hand-over of the lock.
bool staysBlocked(const std::shared_future<void>& work) {
  return work.wait_for(50ms) == std::future_status::timeout;
}

// Takes and releases `lock` on another thread.
std::shared_future<void> takeAndReleaseElsewhere(const std::shared_ptr<SpinRecursiveLock>& lock) {
  return onAnotherThread([lock] { const std::lock_guard<SpinRecursiveLock> guard(*lock); });
}

TEST(SpinRecursiveLockTest, ThreadsTakeTurnsAndEveryIncrementOfASharedCounterCounts) {
  const struct {
    const char* name;
    int longHoldEvery;  // 0: none; else every so many takings are held for a millisecond
  } cases[] = {
      {"brief holds, waiters spin", 0},
      {"a long hold now and then, waiters sleep and are woken", 500},
  };
  constexpr int threads = 8;
  constexpr int takings = 5000;
  for (const auto& c : cases) {
    struct Shared {
      SpinRecursiveLock lock;
      long counter = 0;  // plain: a race on it shows under the thread sanitizer
      std::atomic<int> inside{0};
      std::atomic<bool> overlapped{false};
    };
    const auto shared = std::make_shared<Shared>();
    const int longHoldEvery = c.longHoldEvery;
    std::vector<std::shared_future<void>> workers;
    for (int t = 0; t < threads; ++t) {
      workers.push_back(onAnotherThread([shared, longHoldEvery] {
        for (int i = 1; i <= takings; ++i) {
          const std::lock_guard<SpinRecursiveLock> outer(shared->lock);
          const bool nested = i % 3 == 0;  // some takings nest, so that deep holders hand over
          if (nested) {
            shared->lock.lock();
          }
          if (shared->inside.fetch_add(1) != 0) {
            shared->overlapped = true;
          }
          ++shared->counter;
          if (longHoldEvery != 0 && i % longHoldEvery == 0) {
            std::this_thread::sleep_for(1ms);
          }
          shared->inside.fetch_sub(1);
          if (nested) {
            shared->lock.unlock();
          }
        }
      }));
    }
    for (const auto& worker : workers) {
      ASSERT_TRUE(finishes(worker, 20s)) << c.name << ": a thread never got the lock";
    }
    EXPECT_FALSE(shared->overlapped) << c.name;
    EXPECT_EQ(shared->counter, long{threads} * takings) << c.name;
  }
}

TEST(SpinRecursiveLockTest, ALockIsFreeOnlyWhenReleasedAsOftenAsTaken) {
  for (const int depth : {1, 2, 7}) {
    const auto lock = std::make_shared<SpinRecursiveLock>();
    for (int i = 0; i < depth; ++i) {
      lock->lock();
    }
    const auto other = takeAndReleaseElsewhere(lock);
    for (int released = 1; released < depth; ++released) {
      lock->unlock();
      EXPECT_TRUE(staysBlocked(other)) << "free after " << released << " of " << depth;
    }
    EXPECT_TRUE(staysBlocked(other)) << "free while taken " << depth << " times";
    lock->unlock();
    EXPECT_TRUE(finishes(other, 5s)) << "not free after " << depth << " releases";
  }
}

TEST(SpinRecursiveLockTest, AReleasedLockPassesToAnotherThreadAndNoLongerCountsAsTheFirstOnes) {
  const auto lock = std::make_shared<SpinRecursiveLock>();
  const auto secondHolds = std::make_shared<std::promise<void>>();
  std::shared_future<void> holds = secondHolds->get_future().share();
  std::promise<void> secondMayRelease;
  std::promise<void> firstMayTakeAgain;
  std::shared_future<void> mayRelease = secondMayRelease.get_future().share();
  std::shared_future<void> mayTakeAgain = firstMayTakeAgain.get_future().share();
  const auto first = onAnotherThread([lock, mayTakeAgain] {
    lock->lock();
    lock->lock();
    lock->unlock();
    lock->unlock();
    mayTakeAgain.wait();
    const std::lock_guard<SpinRecursiveLock> guard(*lock);
  });
  const auto second = onAnotherThread([lock, mayRelease, secondHolds] {
    lock->lock();
    lock->lock();  // the new holder's own recursion
    secondHolds->set_value();
    mayRelease.wait();
    lock->unlock();
    lock->unlock();
  });
  ASSERT_EQ(holds.wait_for(5s), std::future_status::ready);
  firstMayTakeAgain.set_value();
  EXPECT_TRUE(staysBlocked(first)) << "the former holder took the lock of another thread";
  secondMayRelease.set_value();
  EXPECT_TRUE(finishes(second, 5s));
  EXPECT_TRUE(finishes(first, 5s)) << "the former holder did not get the lock back";
}

// Holds the calling thread for `length` without sleeping, as a holder that works would.
void busyFor(std::chrono::nanoseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST(SpinRecursiveLockTest, AWaiterThatGoesToSleepAsTheLockIsReleasedIsWoken) {
  // Holds from none to beyond the waiters' spinning, in small steps, so that some releases
  // fall just as the waiter stops spinning and counts itself as a sleeper. After each release
  // the lock stays free: only a wake-up lets the waiter take it.
  constexpr int rounds = 3000;
  constexpr auto step = 40ns;
  struct Shared {
    SpinRecursiveLock lock;
    std::atomic<int> started{0};  // the round whose waiter may try
    std::atomic<int> taken{0};    // the last round whose waiter took the lock
  };
  const auto shared = std::make_shared<Shared>();
  const auto waiter = onAnotherThread([shared] {
    for (int round = 1; round <= rounds; ++round) {
      while (shared->started.load() < round) {
        std::this_thread::yield();
      }
      const std::lock_guard<SpinRecursiveLock> guard(shared->lock);
      shared->taken.store(round);
    }
  });
  for (int round = 1; round <= rounds; ++round) {
    shared->lock.lock();
    shared->started.store(round);
    busyFor(step * round);
    shared->lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (shared->taken.load() < round) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "round " << round << ": the lock is free and its waiter was never woken";
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(finishes(waiter, 5s));
}

// Takes the lock `depth` times over, then raises.
void raiseUnder(SpinRecursiveLock& lock, int depth) {
  const std::lock_guard<SpinRecursiveLock> guard(lock);
  if (depth <= 1) {
    throw std::runtime_error("refused");
  }
  raiseUnder(lock, depth - 1);
}

TEST(SpinRecursiveLockTest, AnErrorRaisedUnderNestedTakingsLeavesTheLockFree) {
  const auto lock = std::make_shared<SpinRecursiveLock>();
  EXPECT_THROW(raiseUnder(*lock, 3), std::runtime_error);
  EXPECT_TRUE(finishes(takeAndReleaseElsewhere(lock), 5s)) << "held after an error on this thread";
  const auto raising = onAnotherThread([lock] { raiseUnder(*lock, 3); });
  EXPECT_THROW(finishes(raising, 5s), std::runtime_error);
  EXPECT_TRUE(finishes(takeAndReleaseElsewhere(lock), 5s))
      << "held after an error on another thread";
}

}  // namespace
