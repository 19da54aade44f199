// Group commit: writes that arrive during a commit go together into the next one, in arrival
// order, and a failed commit fails every write in it without stopping the ones after it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// Runs a function as each commit ends, and records every call the commits get, in order.
class Recorder : public GroupCommit::Committer {
 public:
  using AtEnd = std::function<void(const GroupCommit::Group&)>;
  using AtAdd = std::function<void(const PendingWrite&)>;
  explicit Recorder(AtEnd atEnd = nullptr, AtAdd atAdd = nullptr)
      : atEnd_(std::move(atEnd)), atAdd_(std::move(atAdd)) {}

  void begin() noexcept override { record("begin"); }
  void add(PendingWrite& write) noexcept override {
    record("add " + write.path);
    if (atAdd_) {
      atAdd_(write);
    }
  }
  void end(const GroupCommit::Group& group) noexcept override {
    record("end");
    if (atEnd_) {
      atEnd_(group);
    }
  }

  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

 private:
  void record(const std::string& call) {
    const std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(call);
  }

  AtEnd atEnd_;
  AtAdd atAdd_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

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
  Recorder recorder([&held](const GroupCommit::Group& group) { held(group); });
  GroupCommit commit(recorder);
  const std::vector<std::string> later{"b", "c", "d", "e", "f"};
  const auto stored = writeWhileHeld(commit, held, "a", later);
  EXPECT_THAT(stored, ::testing::Each(true));
  const auto groups = held.groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(groups[0], ElementsAre("a"));
  EXPECT_THAT(groups[1], ElementsAreArray(later));
  // Each write is added to its commit once, in arrival order, before that commit ends.
  EXPECT_THAT(recorder.calls(), ElementsAre("begin", "add a", "end", "begin", "add b", "add c",
                                            "add d", "add e", "add f", "end"));
}

TEST(GroupCommit, AWriteArrivingWhileTheCommitTakesItsWritesJoinsThatCommit) {
  std::promise<void> adding;
  std::promise<void> letGo;
  const std::shared_future<void> letGoNow = letGo.get_future().share();
  Recorder recorder(nullptr, [&](const PendingWrite& write) {
    if (write.path == "a") {
      adding.set_value();
      letGoNow.wait();
    }
  });
  GroupCommit commit(recorder);
  std::thread first([&] { submit(commit, "a"); });
  adding.get_future().wait();
  std::thread second([&] { submit(commit, "b"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // "b" waits by now
  letGo.set_value();
  first.join();
  second.join();
  EXPECT_THAT(recorder.calls(), ElementsAre("begin", "add a", "add b", "end"));
}

TEST(GroupCommit, AFailedCommitFailsEveryWriteInItAndTheNextCommitStillRuns) {
  HeldCommit held;
  Recorder recorder([&held](const GroupCommit::Group& group) { held(group); });
  GroupCommit commit(recorder);
  const auto stored = writeWhileHeld(commit, held, "first", {"fail-b", "c"});
  EXPECT_THAT(stored, ElementsAre(true, false, false));
  EXPECT_TRUE(submit(commit, "after"));
  EXPECT_THAT(held.groups().back(), ElementsAre("after"));
}

// The next writer gathers for a moment, not for a share of the slow commit's time: the bound is
// half of a quarter of that commit, far above the moment even on a loaded machine.
TEST(GroupCommit, ASlowCommitDoesNotMakeTheNextLoneWriterWaitLong) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds slow{2400};
  std::atomic<int> commits{0};
  Recorder recorder([&commits, slow](const GroupCommit::Group&) {
    if (commits++ == 0) {
      std::this_thread::sleep_for(slow);  // held by another process
    }
  });
  GroupCommit commit(recorder);
  Clock::time_point firstDone;
  std::thread first([&] {
    submit(commit, "first");
    firstDone = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  submit(commit, "second");  // waits for the first commit, then leads a group of its own
  const auto secondDone = Clock::now();
  first.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(secondDone - firstDone).count(),
            (slow / 8).count())
      << "ms the lone writer took after the slow commit";
}

TEST(GroupCommit, WritersThatKeepWritingShareTheirCommits) {
  constexpr int writers = 4;
  constexpr int commits = 40;
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  Recorder recorder([&](const GroupCommit::Group& group) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a synced commit takes a while
    const std::lock_guard<std::mutex> guard(mutex);
    sizes.push_back(group.size());
  });
  GroupCommit commit(recorder);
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
