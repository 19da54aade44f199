// Group commit: writes that arrive during a commit go together into the next one, in arrival
// order, and a failed commit fails every write in it without stopping the ones after it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "group_commit.h"

namespace {

using persist::GroupCommit;
using persist::Kind;
using persist::PendingWrite;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A commit that records each group's paths and holds the first group until it is let go.
class HeldCommit {
 public:
  void operator()(const GroupCommit::Group& group) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (const PendingWrite* write : group) {
      paths.push_back(write->path);
    }
    groups_.push_back(paths);
    entered_.notify_all();
    released_.wait(lock, [this] { return held_ == false; });
    for (PendingWrite* write : group) {
      if (write->path.rfind("fail", 0) == 0) {
        failGroup(group);
        return;
      }
    }
  }

  void waitForFirstGroup() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_.wait(lock, [this] { return !groups_.empty(); });
  }

  void release() {
    const std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    released_.notify_all();
  }

  std::vector<std::vector<std::string>> groups() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return groups_;
  }

 private:
  static void failGroup(const GroupCommit::Group& group) {
    for (PendingWrite* write : group) {
      write->error = std::make_exception_ptr(std::runtime_error("the commit failed"));
    }
  }

  std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  bool held_ = true;
  std::vector<std::vector<std::string>> groups_;
};

// Submits a plain write of `path` and returns whether it was stored.
bool submit(GroupCommit& commit, const std::string& path) {
  const std::string value = "v";
  PendingWrite write(Kind::plain, path, value);
  commit.submit(write);
  return write.error == nullptr;
}

// Writes `paths` from one thread each while the first write's commit is held, starting them far
// enough apart that they arrive in the order given, then lets the commit go.
std::vector<bool> writeWhileHeld(GroupCommit& commit, HeldCommit& held, const std::string& first,
                                 const std::vector<std::string>& paths) {
  bool firstStored = false;
  std::thread leader([&] { firstStored = submit(commit, first); });
  held.waitForFirstGroup();
  std::vector<char> stored(paths.size(), 0);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    writers.emplace_back([&, i] { stored[i] = submit(commit, paths[i]) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  held.release();
  leader.join();
  for (auto& writer : writers) {
    writer.join();
  }
  std::vector<bool> results{firstStored};
  results.insert(results.end(), stored.begin(), stored.end());
  return results;
}

TEST(GroupCommit, WritesArrivingDuringACommitGoTogetherIntoTheNextInArrivalOrder) {
  HeldCommit held;
  GroupCommit commit([&held](const GroupCommit::Group& group) { held(group); });
  const std::vector<std::string> later{"b", "c", "d", "e", "f"};
  const auto stored = writeWhileHeld(commit, held, "a", later);
  EXPECT_THAT(stored, ::testing::Each(true));
  const auto groups = held.groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(groups[0], ElementsAre("a"));
  EXPECT_THAT(groups[1], ElementsAreArray(later));
}

TEST(GroupCommit, AFailedCommitFailsEveryWriteInItAndTheNextCommitStillRuns) {
  HeldCommit held;
  GroupCommit commit([&held](const GroupCommit::Group& group) { held(group); });
  const auto stored = writeWhileHeld(commit, held, "first", {"fail-b", "c"});
  EXPECT_THAT(stored, ElementsAre(true, false, false));
  EXPECT_TRUE(submit(commit, "after"));
  EXPECT_THAT(held.groups().back(), ElementsAre("after"));
}

TEST(GroupCommit, ASlowCommitDoesNotMakeTheNextLoneWriterWaitLong) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> commits{0};
  GroupCommit commit([&commits](const GroupCommit::Group&) {
    if (commits++ == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // held by another process
    }
  });
  Clock::time_point firstDone;
  std::thread first([&] {
    submit(commit, "first");
    firstDone = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  submit(commit, "second");  // waits for the first commit, then leads a group of its own
  const auto secondDone = Clock::now();
  first.join();
  EXPECT_LT(secondDone - firstDone, std::chrono::milliseconds(50));
}

TEST(GroupCommit, WritersThatKeepWritingShareTheirCommits) {
  constexpr int writers = 4;
  constexpr int commits = 40;
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  GroupCommit commit([&](const GroupCommit::Group& group) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a synced commit takes a while
    const std::lock_guard<std::mutex> guard(mutex);
    sizes.push_back(group.size());
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = "w" + std::to_string(t);
      while (!stop) {
        submit(commit, path);
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // the caller's own work
      }
    });
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::lock_guard<std::mutex> guard(mutex);
    if (sizes.size() >= commits) {
      break;
    }
  }
  stop = true;
  for (auto& thread : threads) {
    thread.join();
  }
  // Past the first commits, a commit carries nearly every writer; without the short wait for the
  // writers of the last group, one of them starts the next commit alone about every other time.
  const std::vector<std::size_t> steady(sizes.begin() + 5, sizes.begin() + commits);
  const double mean =
      static_cast<double>(std::accumulate(steady.begin(), steady.end(), std::size_t{0})) /
      static_cast<double>(steady.size());
  RecordProperty("mean_group", std::to_string(mean));
  EXPECT_GE(mean, 3.0);
}

}  // namespace
