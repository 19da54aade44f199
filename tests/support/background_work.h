// Work on a thread of its own, left to end by itself, so that a test whose work never ends fails
// instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace vimo_test {

/// Runs `work` on a detached thread; the future tells when it has ended. The work keeps what it
/// uses alive itself.
inline std::shared_future<void> onAnotherThread(std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::shared_future<void> done = task.get_future().share();
  std::thread(std::move(task)).detach();
  return done;
}

/// True if `work` ended within `limit`; passes on what it raised.
inline bool finishes(const std::shared_future<void>& work, std::chrono::milliseconds limit) {
  if (work.wait_for(limit) != std::future_status::ready) {
    return false;
  }
  work.get();
  return true;
}

}  // namespace vimo_test
