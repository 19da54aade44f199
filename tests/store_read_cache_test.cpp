// The durable store answers a plain read from the values its thread read before, dropping those
// whose paths changed since. These tests change the file from outside, in every way it changes,
// and check that no read answers a value older than a commit that ended before it began.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/paced_commits.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using persist::SqliteStore;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo_test::Child;

// Another process's tool, or SQLite by hand, on the test's store.
struct Outside {
  std::string database;
  vimo_test::ChildOptions settings;

  // Runs the tool and expects it to succeed.
  void tool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{VIMO_TOOL_FILE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Child child(command, settings);
    const std::string output = child.readAll();
    ASSERT_EQ(vimo_test::exitCode(child.wait()), 0) << output;
  }
  void sql(const std::string& statements) const { vimo_test::runSql(database, statements); }
};

class StoreReadCacheTest : public vimo_test::StoreFolderTest {
 protected:
  Outside outside() const { return {location.database, settings()}; }

  static std::string read(SqliteStore& store, const std::string& path) {
    bool found = false;
    const std::string value = store.get(Kind::plain, path, found);
    return found ? value : "(none)";
  }
};

// Each way the file can change after a value was read, made by another process or by hand.
struct OutsideChange {
  const char* name;
  std::function<void(const Outside&)> prepare;  // before the store first reads
  std::function<void(const Outside&)> change;   // after it has read `before`
  const char* expected;
  const char* before = "old";
};

void PrintTo(const OutsideChange& change, std::ostream* out) { *out << change.name; }

class OutsideChangeTest : public StoreReadCacheTest,
                          public ::testing::WithParamInterface<OutsideChange> {};

TEST_P(OutsideChangeTest, TheNextReadSeesIt) {
  {
    SqliteStore writer(location);
    writer.set(Kind::plain, "a:/read", "old");
    writer.set(Kind::plain, "a:/kept", "x");
  }
  GetParam().prepare(outside());
  SqliteStore store(location);
  ASSERT_EQ(read(store, "a:/read"), GetParam().before);
  // A commit by hand of another path: the next read takes the feed's position, so that the
  // change below is checked by the paths changed since it, not by dropping all the values, as the
  // first change after a thread's first read does.
  outside().sql(
      "UPDATE attributes SET value = CAST('y' AS BLOB) WHERE path = CAST('a:/kept' AS BLOB)");
  // Read twice: the first read checks the values, the second is answered from memory.
  ASSERT_EQ(read(store, "a:/read"), GetParam().before);
  ASSERT_EQ(read(store, "a:/read"), GetParam().before);
  GetParam().change(outside());
  EXPECT_EQ(read(store, "a:/read"), GetParam().expected);
  // And from a thread that had not read it.
  std::string inThread;
  std::thread([&] { inThread = read(store, "a:/read"); }).join();
  EXPECT_EQ(inThread, GetParam().expected);
}

const auto nothing = [](const Outside&) {};

INSTANTIATE_TEST_SUITE_P(
    Changes, OutsideChangeTest,
    ::testing::Values(
        OutsideChange{"AWriteOfAnotherProcess", nothing,
                      [](const Outside& test) {
                        test.tool({"set", "a:/read", "new"});
                      },
                      "new"},
        OutsideChange{"ARemovalOfAnotherProcess", nothing,
                      [](const Outside& test) {
                        test.tool({"unset", "a:/read"});
                      },
                      "(none)"},
        OutsideChange{"ASetOfAnotherProcessOfAPathReadAsMissing",
                      [](const Outside& test) {
                        test.tool({"unset", "a:/read"});
                      },
                      [](const Outside& test) {
                        test.tool({"set", "a:/read", "new"});
                      },
                      "new", "(none)"},
        OutsideChange{"AnUpdateByHand", nothing,
                      [](const Outside& test) {
                        test.sql(
                            "UPDATE attributes SET value = CAST('new' AS BLOB) "
                            "WHERE path = CAST('a:/read' AS BLOB)");
                      },
                      "new"},
        // The store read "old" from a log without frames, which the write's checkpoint leaves
        // without frames again: only the log's counter and salts tell the two apart.
        OutsideChange{"AWriteThenARestartOfTheLog", nothing,
                      [](const Outside& test) {
                        test.tool({"set", "a:/read", "new"});
                        test.sql("PRAGMA wal_checkpoint(TRUNCATE)");
                      },
                      "new"},
        OutsideChange{"ACheckpointAlone", nothing,
                      [](const Outside& test) { test.sql("PRAGMA wal_checkpoint(TRUNCATE)"); },
                      "old"},
        // Hand edits that no change of the feed tells of: the feed's end goes back with an
        // older copy of the attributes, or past a removal that it no longer holds.
        OutsideChange{"AnOlderCopyPutBackByHand",
                      [](const Outside& test) {
                        test.sql("VACUUM INTO '" + test.database + ".copy'");
                        test.tool({"set", "a:/read", "newer"});
                      },
                      [](const Outside& test) {
                        test.sql("ATTACH '" + test.database +
                                 ".copy' AS copy; BEGIN; DELETE FROM attributes; INSERT INTO "
                                 "attributes SELECT * FROM copy.attributes; COMMIT");
                      },
                      "old", "newer"},
        OutsideChange{"ARemovalTheFeedNoLongerHolds", nothing,
                      [](const Outside& test) {
                        test.sql(
                            "BEGIN; DELETE FROM attributes WHERE path = CAST('a:/read' AS BLOB); "
                            "INSERT INTO attributes VALUES (0, CAST('a:/other' AS BLOB), "
                            "CAST('x' AS BLOB), 200000); INSERT INTO settings VALUES ('feed "
                            "forgotten', 100000); COMMIT");
                      },
                      "(none)"},
        // One commit of more paths than a check lists one by one, the path read among the last.
        OutsideChange{"ACommitOfManyPaths", nothing,
                      [](const Outside& test) {
                        test.sql(
                            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 1000) INSERT INTO attributes SELECT 0, CAST('a:/' || i AS "
                            "BLOB), CAST('x' AS BLOB), i FROM n; UPDATE attributes SET value = "
                            "CAST('new' AS BLOB), position = 1001 WHERE path = CAST('a:/read' AS "
                            "BLOB); COMMIT");
                      },
                      "new"},
        // The store reads a file of an older layout, which another process upgrades by its
        // write.
        OutsideChange{"AnUpgradeByAnotherProcess",
                      [](const Outside& test) { vimo_test::toOlderLayout(test.database, 2); },
                      [](const Outside& test) {
                        test.tool({"set", "a:/read", "new"});
                      },
                      "new"}),
    [](const ::testing::TestParamInfo<OutsideChange>& change) { return change.param.name; });

// Writer processes start, write paths one by one and exit, while threads of this process read.
// Each thread checks, after every acknowledgement, that it finds the acknowledged path, having
// read the path before it as missing: a read answered by a value older than the acknowledged
// commit would find nothing.
TEST_F(StoreReadCacheTest, EveryThreadSeesEachWriteAcknowledgedByProcessesThatWriteAndExit) {
  constexpr int writers = 3;
  constexpr int writesEach = 40;
  constexpr int readers = 4;
  SqliteStore store(location);
  store.set(Kind::plain, "a:/start", "");
  std::atomic<int> acknowledged{-1};  // the writers write 0/0..0/39, then 1/0.., one at a time
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  const auto pathOf = [](int n) {
    return "w" + std::to_string(n / writesEach) + "/" + std::to_string(n % writesEach);
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        const int newest = acknowledged.load();
        bool found = false;
        if (newest >= 0) {
          store.get(Kind::plain, pathOf(newest), found);
          if (!found) {
            ++stale;
          }
        }
        store.get(Kind::plain, pathOf(newest + 1), found);  // missing, kept as missing
      }
    });
  }
  for (int w = 0; w < writers; ++w) {
    Child writer({STORE_WRITER_FILE, "w" + std::to_string(w), std::to_string(writesEach)},
                 settings());
    for (std::string line; writer.readLine(line);) {
      ASSERT_THAT(line, Not(HasSubstr("failed")));
      acknowledged = w * writesEach + std::atoi(line.c_str());
      // Let the readers look at it before the next one.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(vimo_test::exitCode(writer.wait()), 0);
  }
  done = true;
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(acknowledged.load(), writers * writesEach - 1);
  EXPECT_EQ(stale.load(), 0);
}

// Readers beside a writer that commits about once a millisecond, sets and removals, each side in
// this process or in another: every read gives the path's newest commit among those the feed
// showed before it began, or a newer one.
struct PacedSides {
  const char* name;
  bool writerHere;
  bool readersHere;
};

void PrintTo(const PacedSides& sides, std::ostream* out) { *out << sides.name; }

class PacedReadTest : public StoreReadCacheTest, public ::testing::WithParamInterface<PacedSides> {
 protected:
  // The number after `word ` in `line`, which must begin with it.
  static std::int64_t numberAfter(const std::string& line, const std::string& word) {
    EXPECT_EQ(line.rfind(word + " ", 0), 0U) << line;
    return std::atoll(line.c_str() + word.size() + 1);
  }
};

TEST_P(PacedReadTest, NoReadGivesAValueOlderThanACommitThatEndedBeforeIt) {
  constexpr std::chrono::milliseconds length{1500};
  constexpr int readers = 4;
  const std::string milliseconds = std::to_string(length.count());
  SqliteStore store(location);
  ASSERT_EQ(store.feedEnd(), 0U);  // makes the file, so that commit k is at position k + 1
  std::optional<Child> writer, readerProcess;
  if (!GetParam().writerHere) {
    writer.emplace(std::vector<std::string>{PACED_STORE_FILE, "write", milliseconds}, settings());
  }
  if (!GetParam().readersHere) {
    readerProcess.emplace(
        std::vector<std::string>{PACED_STORE_FILE, "read", milliseconds, std::to_string(readers)},
        settings());
  }
  std::vector<vimo_test::PacedReads> results(GetParam().readersHere ? readers : 0);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = vimo_test::readAtPace(store, length); });
  }
  std::int64_t commits = 0;
  if (writer) {
    std::string line;
    ASSERT_TRUE(writer->readLine(line));
    commits = numberAfter(line, "commits");
    ASSERT_EQ(vimo_test::exitCode(writer->wait()), 0);
  } else {
    commits = vimo_test::commitAtPace(store, length);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  vimo_test::PacedReads all;
  std::string firstStale;
  for (const auto& result : results) {
    all.reads += result.reads;
    all.stale += result.stale;
    firstStale += result.firstStale;
  }
  if (readerProcess) {
    std::string line;
    ASSERT_TRUE(readerProcess->readLine(line));
    all.reads = numberAfter(line, "reads");
    all.stale = numberAfter(line.substr(line.find(" stale ") + 1), "stale");
    firstStale = readerProcess->readAll();
    ASSERT_EQ(vimo_test::exitCode(readerProcess->wait()), 0) << firstStale;
  }
  // About a thousand commits a second where a sync takes less than a millisecond; a loaded
  // machine (or a sanitizer) makes fewer, and a hundred still put many commits between reads.
  EXPECT_GE(commits, 100);
  EXPECT_GT(all.reads, commits);
  EXPECT_EQ(all.stale, 0) << firstStale;
}

INSTANTIATE_TEST_SUITE_P(
    Sides, PacedReadTest,
    ::testing::Values(PacedSides{"WriterAndReadersInOneProcess", true, true},
                      PacedSides{"ReaderThreadsBesideAWriterProcess", false, true},
                      PacedSides{"AReaderProcessBesideAWriterHere", true, false},
                      PacedSides{"AReaderProcessBesideAWriterProcess", false, false}),
    [](const ::testing::TestParamInfo<PacedSides>& sides) { return sides.param.name; });

// The descriptors of this process open on the file `name`.
int descriptorsOf(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == name) {
      ++count;
    }
  }
  return count;
}

// Each thread reads through a connection of its own; a thread that ends leaves it to the next,
// so that threads coming and going do not pile up connections.
TEST_F(StoreReadCacheTest, AThreadThatEndsLeavesItsConnectionToTheNext) {
  SqliteStore store(location);
  store.set(Kind::plain, "a:/read", "value");
  ASSERT_EQ(descriptorsOf(location.database), 1);
  for (int round = 0; round < 10; ++round) {
    std::thread([&] { EXPECT_EQ(read(store, "a:/read"), "value"); }).join();
  }
  EXPECT_LE(descriptorsOf(location.database), 2);  // the first thread's and the threads' one
}

// A thread may outlive a store it used, and use another afterwards: its note of the closed
// store's connection is left alone, at the next store and when the thread ends.
TEST_F(StoreReadCacheTest, AThreadThatOutlivesAStoreItUsedGoesOnWithTheNext) {
  auto first = std::make_unique<SqliteStore>(location);
  first->set(Kind::plain, "a:/read", "value");
  std::atomic<int> step{0};
  std::thread user([&] {
    EXPECT_EQ(read(*first, "a:/read"), "value");
    EXPECT_EQ(descriptorsOf(location.database), 2);
    step = 1;
    while (step != 2) {
      std::this_thread::yield();
    }
    SqliteStore second(location);
    EXPECT_EQ(read(second, "a:/read"), "value");
  });
  while (step != 1) {
    std::this_thread::yield();
  }
  first.reset();
  EXPECT_EQ(descriptorsOf(location.database), 0);
  step = 2;
  user.join();
}

// A thread-local object of the caller's that uses the store when its thread ends, after the
// store's notes of the thread are gone.
struct AtThreadEnd {
  std::function<void()> run;
  ~AtThreadEnd() {
    if (run) {
      run();
    }
  }
};

thread_local AtThreadEnd atThreadEnd;

TEST_F(StoreReadCacheTest, AReadByAThreadThatIsEndingFailsClearly) {
  SqliteStore store(location);
  store.set(Kind::plain, "a:/read", "value");
  std::string answer;
  std::thread([&] {
    atThreadEnd.run = [&] {  // made first, so it ends last
      try {
        answer = read(store, "a:/read");
      } catch (const persist::StoreError& error) {
        answer = error.what();
      }
    };
    EXPECT_EQ(read(store, "a:/read"), "value");
  }).join();
  EXPECT_THAT(answer, HasSubstr("cannot be used by a thread that is ending"));
}

// Writes of a thread that is ending are stored, whether it leads the group commits alone or
// beside another thread's writes, and so are the other thread's writes.
TEST_F(StoreReadCacheTest, WritesOfAThreadThatIsEndingAreStoredBesideOtherThreadsWrites) {
  SqliteStore store(location);
  std::atomic<int> phase{0};  // 1: the other thread writes too; 2: the ending thread is done
  std::thread other([&] {
    while (phase.load() == 0) {
      std::this_thread::yield();
    }
    for (int i = 0; phase.load() == 1 || i < 10; ++i) {
      ASSERT_NO_THROW(store.set(Kind::plain, "a:/other", std::to_string(i)));
    }
  });
  std::thread([&] {
    atThreadEnd.run = [&] {
      for (int i = 0; i < 200; ++i) {
        if (i == 100) {
          phase = 1;
        }
        EXPECT_NO_THROW(store.set(Kind::plain, "a:/ending", std::to_string(i)));
      }
      phase = 2;
    };
    store.set(Kind::plain, "a:/ending", "first");
  }).join();
  other.join();
  EXPECT_EQ(read(store, "a:/ending"), "199");
}

}  // namespace
