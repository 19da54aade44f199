// The queue of the durable store's writers, across processes: tickets are served in order, a
// writer that writes on yields to those that queue, one that gave up leaves the queue, and no wait
// lasts longer than the busy timeout. The test plays a writer itself by locking the bytes of the
// lock file as a writer of the store does: the turn (byte 0) and, for the writers that queue, the
// place of each ticket (byte 16 + ticket).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using persist::Kind;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using vimo_test::Child;
using vimo_test::ChildOptions;

constexpr off_t turnByte = 0;
constexpr off_t ticketByte = 1;  // locked while a ticket is drawn
constexpr off_t ticketsAt = 4;   // the count of tickets drawn
constexpr off_t firstPlace = 16;

long elapsedSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// The store's lock file, through a descriptor of the test's own.
class LockFile {
 public:
  explicit LockFile(const std::string& database)
      : descriptor_(::open((database + "-lock").c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(descriptor_, 0) << "no lock file beside " << database;
  }
  ~LockFile() { ::close(descriptor_); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the turn, as a writer does, unless another holds it.
  bool takeTurn() const { return set(F_WRLCK, turnByte); }
  // Ends the turn as a writer at the end of its run does: unlocks it and gives the word that wakes
  // the waiters, a touch of the file's times.
  void endTurn() const {
    set(F_UNLCK, turnByte);
    EXPECT_EQ(::futimens(descriptor_, nullptr), 0);
  }
  // Queues as a writer does: draws the next ticket from the count in the file and locks its
  // place. Returns the ticket.
  int queue() const {
    while (!set(F_WRLCK, ticketByte)) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::uint32_t ticket = 0;  // no count yet, before the first writer queued
    if (::pread(descriptor_, &ticket, sizeof ticket, ticketsAt) != sizeof ticket) {
      ticket = 0;
    }
    const std::uint32_t next = ticket + 1U;
    EXPECT_EQ(::pwrite(descriptor_, &next, sizeof next, ticketsAt), 4);
    set(F_UNLCK, ticketByte);
    EXPECT_TRUE(set(F_WRLCK, firstPlace + static_cast<off_t>(ticket)));
    return static_cast<int>(ticket);
  }
  void leaveQueue(int ticket) const { set(F_UNLCK, firstPlace + ticket); }
  // Whether a writer of another descriptor holds the turn.
  bool turnHeld() const { return heldByOthers(turnByte); }
  // Whether a writer of another descriptor waits in the place of `ticket`.
  bool queued(int ticket) const { return heldByOthers(firstPlace + ticket); }
  // Whether a writer of another descriptor waits in any place.
  bool someoneQueued() const { return heldByOthers(firstPlace, 0); }
  // Waits up to a few seconds until a writer waits in the place of `ticket`.
  bool waitUntilQueued(int ticket) const {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!queued(ticket) && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return queued(ticket);
  }

 private:
  // A lock of `type` on the `length` bytes from `at` (0: to the end).
  static struct flock range(int type, off_t at, off_t length = 1) {
    struct flock lock {};
    lock.l_type = static_cast<decltype(lock.l_type)>(type);
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = length;
    return lock;
  }
  bool heldByOthers(off_t at, off_t length = 1) const {
    struct flock lock = range(F_WRLCK, at, length);
    return ::fcntl(descriptor_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  }
  bool set(int type, off_t at) const {
    struct flock lock = range(type, at);
    return ::fcntl(descriptor_, F_OFD_SETLK, &lock) == 0;
  }

  int descriptor_;
};

// The lines a child prints, read on a thread of their own, each with the time it came.
class Lines {
 public:
  explicit Lines(std::unique_ptr<Child> child)
      : child_(std::move(child)), reader_([this] {
          for (std::string line; child_->readLine(line);) {
            const std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back({Clock::now(), line});
          }
        }) {}
  ~Lines() {
    if (!ended_) {
      child_->kill();
      reader_.join();
    }
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  struct Line {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Line> sofar() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Waits up to a few seconds for a line of `text`.
  bool waitFor(const std::string& text) const {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (; Clock::now() < deadline; std::this_thread::sleep_for(milliseconds(1))) {
      const auto all = sofar();
      if (std::any_of(all.begin(), all.end(),
                      [&](const Line& line) { return line.text == text; })) {
        return true;
      }
    }
    return false;
  }
  // Waits for the child's end and returns its exit code.
  int wait() {
    reader_.join();
    ended_ = true;
    return vimo_test::exitCode(child_->wait());
  }

 private:
  std::unique_ptr<Child> child_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::thread reader_;
  bool ended_ = false;
};

class WriterQueueTest : public vimo_test::StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    persist::SqliteStore(location).set(Kind::plain, "a:/made", "with its lock file");
  }

  // The settings of a child that waits at most `timeout` for the writers before it.
  ChildOptions waitingAtMost(milliseconds timeout) const {
    ChildOptions options = settings();
    options.environment.push_back(std::string(persist::busyTimeoutVariable) + "=" +
                                  std::to_string(timeout.count()));
    return options;
  }
  // The tool, setting `path`, waiting at most `timeout`.
  std::unique_ptr<Child> setting(const std::string& path, milliseconds timeout) const {
    return std::make_unique<Child>(std::vector<std::string>{VIMO_TOOL_FILE, "set", path, "v"},
                                   waitingAtMost(timeout));
  }
  // Stops `holder`, a store_writer that writes on, in its turn (SIGSTOP); false if it never was.
  bool stopInItsTurn(Child& holder) const {
    const LockFile lock(location.database);
    std::string line;
    for (int attempt = 0; attempt < 1000 && holder.readLine(line); ++attempt) {
      holder.stop();
      if (lock.turnHeld()) {
        return true;
      }
      holder.resume();
    }
    return false;
  }
  // store_writer writing `count` attributes under `prefix` on each of `threads` threads, waiting
  // at most `timeout` for each.
  std::unique_ptr<Child> writing(const std::string& prefix, long count, milliseconds timeout,
                                 int threads = 1) const {
    return std::make_unique<Child>(
        std::vector<std::string>{STORE_WRITER_FILE, prefix, std::to_string(count),
                                 std::to_string(threads)},
        waitingAtMost(timeout));
  }
};

// Four writers queue, one after another, while the test holds the turn: they write in the order
// they queued.
TEST_F(WriterQueueTest, TicketsAreServedInOrder) {
  constexpr int writers = 4;
  const LockFile lock(location.database);
  ASSERT_TRUE(lock.takeTurn());
  std::vector<std::unique_ptr<Child>> children;
  for (int w = 0; w < writers; ++w) {
    children.push_back(setting("q:/" + std::to_string(w), milliseconds(10000)));
    ASSERT_TRUE(lock.waitUntilQueued(w)) << "writer " << w << " never queued";
  }
  lock.endTurn();
  for (std::size_t w = 0; w < children.size(); ++w) {
    EXPECT_EQ(children[w]->readAll(), "");
    EXPECT_EQ(vimo_test::exitCode(children[w]->wait()), 0) << "writer " << w;
  }
  EXPECT_EQ(query("SELECT group_concat(path, ' ') FROM (SELECT CAST(path AS TEXT) AS path FROM "
                  "attributes WHERE path >= CAST('q:/' AS BLOB) ORDER BY position)"),
            "q:/0 q:/1 q:/2 q:/3");
}

// A writer that writes on and on takes turns for a few milliseconds at a time while another
// queues: a second writer in a loop beside it has every write stored, none waiting long.
TEST_F(WriterQueueTest, AWriterInALoopYieldsToAnotherThatQueues) {
  Lines first(writing("first", 1000000, milliseconds(3000), 4));
  ASSERT_TRUE(first.waitFor("0/0")) << "the first writer did not write";
  constexpr int count = 200;
  Lines second(writing("second", count, milliseconds(3000)));
  EXPECT_EQ(second.wait(), 0);
  const auto written = second.sofar();
  ASSERT_EQ(written.size(), std::size_t{count});
  auto longest = Clock::duration::zero();
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].text, std::to_string(i));
    if (i > 0) {
      longest = std::max(longest, written[i].at - written[i - 1].at);
    }
  }
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(longest).count(), 1000)
      << "ms, the longest wait of the second writer";
  const auto firstWritten = first.sofar();
  const auto during =
      std::count_if(firstWritten.begin(), firstWritten.end(), [&](const auto& line) {
        return line.at > written.front().at && line.at < written.back().at;
      });
  EXPECT_GT(during, 0) << "the first writer stood still while the second wrote";
}

// A writer that writes on and on, while the test queues for the turn: within a dozen of its turns
// it queues behind the test and leaves the turn free, where a writer that did not yield would take
// it again at once, again and again, and one whose run lasted a span of time would take as many
// turns as its disk allows in that span.
TEST_F(WriterQueueTest, AWriterThatWritesOnQueuesBehindAWriterThatQueued) {
  Lines writer(writing("on", 1000000, milliseconds(3000)));
  ASSERT_TRUE(writer.waitFor("0")) << "the writer did not write";
  const LockFile lock(location.database);
  const int ticket = lock.queue();
  const std::size_t writtenWhenQueued = writer.sofar().size();
  // The turn lying free for 2 ms: the writer has queued, behind the test.
  const auto deadline = Clock::now() + milliseconds(1000);
  auto freeSince = Clock::now();
  bool yielded = false;
  while (!yielded && Clock::now() < deadline) {
    if (lock.turnHeld()) {
      freeSince = Clock::now();
    }
    yielded = Clock::now() - freeSince >= milliseconds(2) && lock.takeTurn();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(yielded) << "the writer never left the turn free for the writer that queued";
  if (yielded) {
    // Its run's dozen turns, one under way when the test queued, and a few lines on their way.
    EXPECT_LE(writer.sofar().size() - writtenWhenQueued, 16U)
        << "writes after the test queued, before the writer left it the turn";
    lock.endTurn();
  }
  lock.leaveQueue(ticket);
  const std::size_t before = writer.sofar().size();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_GT(writer.sofar().size(), before) << "the writer did not go on";
}

// A writer gives up its wait and writes on; the writer that queued behind it goes as soon as the
// turn is free, although others take the turn again and again (the test, here), and does not
// wait out its own busy timeout.
TEST_F(WriterQueueTest, AWriterThatGaveUpLeavesTheQueue) {
  const LockFile lock(location.database);
  ASSERT_TRUE(lock.takeTurn());
  Lines impatient(writing("impatient", 1000000, milliseconds(300)));
  ASSERT_TRUE(lock.waitUntilQueued(0));
  // A busy timeout far beyond the bound below: a writer held by the one that gave up would wait
  // it out, and a loaded machine still goes well within the bound.
  const auto behind = setting("a:/behind", milliseconds(10000));
  ASSERT_TRUE(lock.waitUntilQueued(1));
  ASSERT_TRUE(impatient.waitFor("failed 0")) << "the first writer did not give up";
  std::atomic<bool> busy{true};
  std::thread others([&] {
    // Ends the turn, and takes it again a millisecond later, unless the writer behind took it.
    for (bool held = true; busy; held = lock.takeTurn()) {
      std::this_thread::sleep_for(milliseconds(2));
      if (held) {
        lock.endTurn();
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  const auto freed = Clock::now();
  EXPECT_EQ(behind->readAll(), "");
  EXPECT_EQ(vimo_test::exitCode(behind->wait()), 0);
  EXPECT_LT(elapsedSince(freed), 5000) << "ms after the turn was first free";
  busy = false;
  others.join();
}

// A writer stopped in its turn keeps the others waiting for the busy timeout, after which they
// fail clearly and store nothing. Killed, it holds no one: the kernel ends its turn, and a writer
// that waits for it goes on, without a word from the killed one.
TEST_F(WriterQueueTest, AWriterStoppedInItsTurnHoldsOthersForTheBusyTimeoutAndKilledNoOne) {
  const LockFile lock(location.database);
  Child holder({STORE_WRITER_FILE, "held", "1000000"}, settings());
  ASSERT_TRUE(stopInItsTurn(holder)) << "the holder was never stopped in its turn";
  {
    const auto waiting = setting("a:/waited", milliseconds(300));
    const std::string output = waiting->readAll();
    EXPECT_EQ(vimo_test::exitCode(waiting->wait()), 4);
    EXPECT_THAT(output, HasSubstr("the writers before this one have held the store's lock file"));
    EXPECT_THAT(output,
                HasSubstr("for longer than 300 ms (VIMO_BUSY_TIMEOUT_MS); nothing was written"));
  }
  const auto next = setting("a:/after", milliseconds(10000));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!lock.someoneQueued() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(lock.someoneQueued()) << "the next writer never queued for the turn";
  holder.kill();
  holder.wait();
  const auto killed = Clock::now();
  EXPECT_EQ(next->readAll(), "");
  EXPECT_EQ(vimo_test::exitCode(next->wait()), 0);
  // Well before its busy timeout: it does not wait for the killed holder's word.
  EXPECT_LT(elapsedSince(killed), 5000) << "ms after the holder was killed";
  persist::SqliteStore store(location);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/after", found), "v");
  store.get(Kind::plain, "a:/waited", found);
  EXPECT_FALSE(found);
}

// A writer stopped while it waits in the queue holds no one: the writer behind it goes once the
// turn has lain free for a moment, well before its busy timeout, though other writers keep
// arriving, and the stopped one, resumed, writes as well.
TEST_F(WriterQueueTest, AWriterStoppedInTheQueueIsPassedOver) {
  const LockFile lock(location.database);
  Child holder({STORE_WRITER_FILE, "held", "1000000"}, settings());
  ASSERT_TRUE(stopInItsTurn(holder)) << "the holder was never stopped in its turn";
  // The holder never queued, so the two writers draw the first two tickets.
  const auto stopped = setting("a:/stopped", milliseconds(60000));
  ASSERT_TRUE(lock.waitUntilQueued(0)) << "the first writer never queued";
  stopped->stop();
  // A busy timeout far beyond the bound below, as in the test above.
  const auto behind = setting("a:/behind", milliseconds(10000));
  ASSERT_TRUE(lock.waitUntilQueued(1)) << "the second writer never queued";
  // Writers that keep arriving (and give up) draw tickets, which is no turn moving on.
  std::atomic<bool> arriving{true};
  std::thread arrivals([&] {
    while (arriving) {
      lock.leaveQueue(lock.queue());
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  holder.kill();
  holder.wait();
  const auto freed = Clock::now();
  EXPECT_EQ(behind->readAll(), "");
  EXPECT_EQ(vimo_test::exitCode(behind->wait()), 0);
  EXPECT_LT(elapsedSince(freed), 5000) << "ms after the turn was free";
  arriving = false;
  arrivals.join();
  stopped->resume();
  EXPECT_EQ(stopped->readAll(), "");
  EXPECT_EQ(vimo_test::exitCode(stopped->wait()), 0);
  persist::SqliteStore store(location);
  for (const char* path : {"a:/behind", "a:/stopped"}) {
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, path, found), "v") << path;
  }
}

// A writer that waits for a turn held all along fails once its busy timeout has passed, and well
// before it would have passed twice (room for a loaded machine to end the process).
TEST_F(WriterQueueTest, AWaitEndsAtTheBusyTimeout) {
  constexpr milliseconds timeout{1000};
  const LockFile lock(location.database);
  ASSERT_TRUE(lock.takeTurn());
  const auto started = Clock::now();
  const auto waiting = setting("a:/waited", timeout);
  ASSERT_TRUE(lock.waitUntilQueued(0));
  const auto queued = Clock::now();
  EXPECT_THAT(waiting->readAll(), HasSubstr("for longer than 1000 ms"));
  EXPECT_EQ(vimo_test::exitCode(waiting->wait()), 4);
  EXPECT_GE(elapsedSince(started), timeout.count()) << "ms after the writer started";
  EXPECT_LT(elapsedSince(queued), timeout.count() + 800) << "ms after the writer queued";
}

}  // namespace
