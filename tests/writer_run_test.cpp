// The run of a writer of the durable store: once another writer queues, the writer that holds the
// turn takes at most a dozen turns in a row, or turns for 20 ms, whichever ends first, and then
// leaves the turn to the one that queued. Two locks on one file, each with a descriptor of its
// own, are two writers as far as the kernel's locks go, so the two play writers of two processes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "owner_files.h"
#include "writer_lock.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr off_t firstPlace = 16;  // the place of ticket T in the queue is the byte at 16 + T

class WriterRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vimo-writer-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
    folder_ =
        persist::OwnerFolder::open(path_ + "/attributes.db", "the test's store", false, false);
  }
  void TearDown() override {
    folder_.reset();
    ::unlink((path_ + "/" + entry).c_str());
    ::rmdir(path_.c_str());
  }

  // Whether a writer waits in a place of the queue, seen through a descriptor of the test's own.
  bool someoneQueued() const {
    const int descriptor = ::open((path_ + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = firstPlace;
    lock.l_len = 0;
    const bool queued = ::fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(descriptor);
    return queued;
  }

  const std::string entry = "attributes.db-lock";
  std::string path_;
  std::unique_ptr<persist::OwnerFolder> folder_;
};

struct RunCase {
  const char* name;
  milliseconds turnLasts;  // how long the holder keeps each of its turns
  int mostTurns;           // of its run, the turn in which the other queued included
};

void PrintTo(const RunCase& run, std::ostream* out) { *out << run.name; }

class WriterRunBound : public WriterRunTest, public ::testing::WithParamInterface<RunCase> {};

// The holder takes its first turn and keeps it until the other writer has queued, then takes
// turns as fast as it can, each as long as the case says; the turns it took before the other's
// turn began are its run.
TEST_P(WriterRunBound, TheHolderLeavesTheTurnToAWriterThatQueued) {
  persist::WriterLock holderLock(*folder_, entry);
  persist::WriterLock otherLock(*folder_, entry);
  std::atomic<int> turns{0};
  std::atomic<bool> queued{false};
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop) {
      holderLock.take();
      ++turns;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!queued && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::this_thread::sleep_for(GetParam().turnLasts);
      holderLock.release();
    }
  });
  while (turns == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::thread other([&] {
    otherLock.take();
    stop = true;
    const int run = turns;
    otherLock.release();
    EXPECT_LE(run, GetParam().mostTurns) << "turns of the holder before the other's turn";
  });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!someoneQueued() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(someoneQueued()) << "the other writer never queued";
  queued = true;
  other.join();
  holder.join();
}

// Turns of no length end the run by their count; turns of 5 ms, by the run's 20 ms (its first
// turn lasts until the other queued, a millisecond or so).
INSTANTIATE_TEST_SUITE_P(Runs, WriterRunBound,
                         ::testing::Values(RunCase{"ShortTurns", milliseconds(0), 12},
                                           RunCase{"LongTurns", milliseconds(5), 6}),
                         [](const ::testing::TestParamInfo<RunCase>& run) {
                           return std::string(run.param.name);
                         });

}  // namespace
