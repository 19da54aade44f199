// The change feed's limits, on the in-memory and the durable store, and, for the durable store,
// the changes of other processes and the feed across upgrades.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "persist/store.h"
#include "store_contract.h"
#include "support/child_process.h"
#include "support/store_folder.h"

namespace {

using persist::Change;
using persist::Kind;
using persist::SqliteLocation;
using persist::Store;
using std::chrono::milliseconds;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo_test::contents;
using vimo_test::Expected;

// ---- The feed's limits --------------------------------------------------------------------------

void expectGapAfter(Store& store, std::uint64_t position) {
  // Passes when changesAfter throws FeedGap: the line after the call is reached if it returns
  // instead, and another exception type leaves the helper and fails the test. The wait of 0 ms
  // keeps the call from blocking when nothing is there to return.
  try {
    store.changesAfter(position, 1, milliseconds(0));
    ADD_FAILURE() << "a reader left behind was given later changes as if they were the next";
  } catch (const persist::FeedGap& error) {
    EXPECT_THAT(error.what(), HasSubstr("no longer holds the removals after position " +
                                        std::to_string(position)));
  }
}

// With K for removalsKept, the set and the removal take positions 1 and 2, and the loop's K - 1
// sets take 3 to K + 1. The removal at 2 is then the oldest position still inside the newest K, so
// one more write pushes it out.
TEST(MemoryStoreFeed, ForgetsOldRemovalsAndSaysSoToAReaderLeftBehind) {
  persist::MemoryStore store;
  store.set(Kind::plain, "a:/gone", "x");
  store.remove(Kind::plain, "a:/gone");  // position 2
  for (std::size_t i = 1; i < persist::MemoryStore::removalsKept; ++i) {
    store.set(Kind::plain, "a:/x", std::to_string(i));
  }
  // A reader at 1 has not seen the removal, so it must come first. at(0) throws on an empty result
  // instead of reading past its end.
  ASSERT_TRUE(store.changesAfter(1, 1, milliseconds(0)).at(0).removed) << "forgotten too soon";
  store.set(Kind::plain, "a:/x", "last");
  expectGapAfter(store, 1);
  // A reader at 2 already has the removal, so its loss is no gap. The K sets of a:/x come back as
  // one change, since a later set of a path replaces the earlier one in the feed.
  EXPECT_THAT(contents(store.changesAfter(2, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/x", false, "last"}))
      << "a reader past the forgotten removal gets the newest change of each path once";
}

using DurableFeed = vimo_test::StoreFolderTest;

// Moves the feed of the store at `database` on to `end`, as that many changes would: the
// attribute at `path` takes that position.
void moveFeedTo(const std::string& database, const std::string& path, std::uint64_t end) {
  // Paths are stored as blobs, and SQLite never finds a text equal to a blob, so without the cast
  // the UPDATE would match no row. The path goes into the statement as it is and must not hold a
  // single quote.
  vimo_test::runSql(database, "UPDATE attributes SET position = " + std::to_string(end) +
                                  " WHERE path = CAST('" + path + "' AS BLOB)");
}

TEST_F(DurableFeed, ForgetsOldRemovalsAndSaysSoToAReaderLeftBehind) {
  persist::SqliteStore store(location);
  store.set(Kind::plain, "a:/gone", "x");
  store.remove(Kind::plain, "a:/gone");  // position 2
  store.set(Kind::plain, "a:/far", "on");
  // Spares the test about a hundred thousand writes. The open store must go on from the position
  // now in the file: a:/far stands at 99999, so the next set takes 100000 and the removal after it
  // 100001.
  moveFeedTo(location.database, "a:/far", 99999);
  store.set(Kind::plain, "a:/y", "1");
  store.remove(Kind::plain, "a:/y");  // position 100001: the removal at 2 is among the newest
  ASSERT_TRUE(store.changesAfter(1, 1, milliseconds(0)).at(0).removed) << "forgotten too soon";
  store.set(Kind::plain, "a:/y", "2");
  store.remove(Kind::plain, "a:/y");  // position 100003
  expectGapAfter(store, 1);
  // The set at 100002 is missing because the removal at 100003 replaced it as the newest change of
  // a:/y. a:/far was not written again and keeps 99999, so it comes first.
  EXPECT_THAT(contents(store.changesAfter(2, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/far", false, "on"},
                          Expected{Kind::plain, "a:/y", true, ""}));
  // Reads the table itself, as a feed that merely hid old removals would pass the checks above.
  // The one row left is the removal of a:/y.
  EXPECT_EQ(query("SELECT count(*) FROM removals"), "1")
      << "the forgotten removal is still in the file";
}

// A crafted store whose feed stands just below the largest position SQLite can hold: the last
// position is taken in order, and the write after it is refused.
TEST_F(DurableFeed, AFeedAtItsLastPositionRefusesTheNextWriteAndKeepsItsOrder) {
  // SQLite's integers are signed 64-bit, while the store's interface counts positions unsigned, so
  // the largest usable position is INT64_MAX.
  constexpr auto last = static_cast<std::uint64_t>(INT64_MAX);
  persist::SqliteStore store(location);
  store.set(Kind::plain, "a:/x", "first");
  // Leaves room for exactly two writes, which take last - 1 and last.
  moveFeedTo(location.database, "a:/x", last - 2);
  store.set(Kind::plain, "a:/x", "before the last position");
  store.set(Kind::plain, "a:/y", "at the last position");
  // Both kinds are tried, because plain and secret writes share one feed and must both be refused
  // at its end.
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    try {
      store.set(kind, "a:/x", "past it");
      ADD_FAILURE() << "a write past the last position was taken";
    } catch (const persist::StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr("its change feed has reached its last position"));
    }
  }
  bool found = false;
  // The refused write must leave nothing behind: neither a changed value nor a moved feed end.
  EXPECT_EQ(store.get(Kind::plain, "a:/x", found), "before the last position");
  EXPECT_EQ(store.feedEnd(), last);
  const std::vector<Change> changes = store.changesAfter(last - 2, 10, milliseconds(0));
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].position, last - 1);
  EXPECT_EQ(changes[1].position, last);
  EXPECT_EQ(changes[1].value, "at the last position");
}

// A store whose feed held the changes 5 to 9 of its history, as the layout before kept them: a
// reader's saved position means the same before and after the upgrade of its next write.
TEST_F(DurableFeed, AnUpgradeKeepsTheMeaningOfEverySavedPosition) {
  {
    // The inner block closes the store before its file is turned into the older layout.
    persist::SqliteStore store(location);
    store.set(Kind::plain, "a:/old", "before the feed");
    // The same value as the change inserted at position 8, so that the stored attributes agree
    // with the history given to the feed.
    store.set(Kind::plain, "a:/y", "3");
  }
  vimo_test::toOlderLayout(location.database, 3);
  vimo_test::runSql(location.database,
                    "INSERT INTO changes (position, kind, path, removed, value) VALUES "
                    "(5, 0, CAST('a:/x' AS BLOB), 0, CAST('1' AS BLOB)), "
                    "(6, 0, CAST('a:/y' AS BLOB), 0, CAST('2' AS BLOB)), "
                    "(7, 0, CAST('a:/x' AS BLOB), 1, CAST('' AS BLOB)), "
                    "(8, 0, CAST('a:/y' AS BLOB), 0, CAST('3' AS BLOB)), "
                    "(9, 0, CAST('a:/w' AS BLOB), 1, CAST('' AS BLOB))");
  persist::SqliteStore store(location);
  EXPECT_EQ(store.feedEnd(), 9U);
  // The oldest change held is 5. A reader at 3 still needs 4 and must be told of the gap, while
  // one at 4 has missed nothing.
  expectGapAfter(store, 3);
  EXPECT_EQ(store.changesAfter(4, 10, milliseconds(0)).size(), 5U) << "the older feed as it is";
  store.set(Kind::plain, "a:/z", "new");  // upgrades
  EXPECT_EQ(query("PRAGMA user_version"), vimo_test::currentLayout);
  EXPECT_EQ(store.feedEnd(), 10U);
  expectGapAfter(store, 3);
  // After the upgrade the feed keeps the newest change of each path: a:/x at 7, a:/y at 8, a:/w at
  // 9 and a:/z at 10. A reader at 4 therefore gets 7 to 10, without the replaced changes 5 and 6,
  // and that is not a gap.
  const struct {
    std::uint64_t after;
    std::vector<std::uint64_t> positions;
  } cases[] = {{4, {7, 8, 9, 10}}, {6, {7, 8, 9, 10}}, {7, {8, 9, 10}}, {9, {10}}, {10, {}}};
  for (const auto& c : cases) {
    std::vector<std::uint64_t> positions;
    for (const Change& change : store.changesAfter(c.after, 10, milliseconds(0))) {
      positions.push_back(change.position);
    }
    EXPECT_THAT(positions, ElementsAreArray(c.positions)) << "after " << c.after;
  }
  EXPECT_THAT(contents(store.changesAfter(6, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/x", true, ""},
                          Expected{Kind::plain, "a:/y", false, "3"},
                          Expected{Kind::plain, "a:/w", true, ""},
                          Expected{Kind::plain, "a:/z", false, "new"}));
  bool found = false;
  // a:/old was written before the feed's first change, so no reader is sent it, yet the upgrade
  // must keep its value.
  EXPECT_EQ(store.get(Kind::plain, "a:/old", found), "before the feed");
  EXPECT_THAT(store.list(Kind::plain, ""), ElementsAre("a:/old", "a:/y", "a:/z"));
}

// A path removed and set again in the feed of the layout before: the upgrade keeps its set alone,
// so the feed gives no removal of an attribute that is there.
TEST_F(DurableFeed, AnUpgradeKeepsNoRemovalOfAPathSetAgainAfterIt) {
  {
    persist::SqliteStore store(location);
    store.set(Kind::plain, "a:/x", "back");
  }
  vimo_test::toOlderLayout(location.database, 3);
  vimo_test::runSql(location.database,
                    "INSERT INTO changes (position, kind, path, removed, value) VALUES "
                    "(1, 0, CAST('a:/x' AS BLOB), 0, CAST('first' AS BLOB)), "
                    "(2, 0, CAST('a:/x' AS BLOB), 1, CAST('' AS BLOB)), "
                    "(3, 0, CAST('a:/x' AS BLOB), 0, CAST('back' AS BLOB))");
  persist::SqliteStore store(location);
  store.set(Kind::plain, "a:/y", "new");  // upgrades
  ASSERT_EQ(query("PRAGMA user_version"), vimo_test::currentLayout);
  EXPECT_THAT(contents(store.changesAfter(0, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/x", false, "back"},
                          Expected{Kind::plain, "a:/y", false, "new"}));
}

TEST_F(DurableFeed, AStoreOfAnOlderLayoutHasAnEmptyFeedUntilItsNextWrite) {
  {
    persist::SqliteStore store(location);
    store.set(Kind::plain, "a:/x", "1");
  }
  vimo_test::toOlderLayout(location.database, 2);
  persist::SqliteStore reader(location);
  EXPECT_EQ(reader.feedEnd(), 0U);
  EXPECT_THAT(reader.changesAfter(0, 10, milliseconds(0)), ElementsAre());
  {
    // The reader stays open throughout, so it has to notice the new layout on its existing
    // connection. a:/x was stored before the feed began and does not appear in it afterwards.
    persist::SqliteStore writer(location);  // another connection upgrades the file
    writer.set(Kind::plain, "a:/y", "2");
  }
  EXPECT_THAT(contents(reader.changesAfter(0, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/y", false, "2"}));
}

// One printed change of feed_reader: its position, path and value.
struct Seen {
  std::uint64_t position;
  std::string path;
  std::string value;
};

// Reads feed_reader's lines up to `stopAfter` changes, or to its end; returns the changes seen.
std::vector<Seen> readChanges(vimo_test::Child& reader, std::size_t stopAfter) {
  std::vector<Seen> seen;
  std::string line;
  // The count is tested first, so that no further line is waited for once enough changes are in.
  while (seen.size() < stopAfter && reader.readLine(line)) {
    std::istringstream fields(line);
    Seen change{};
    std::string position;
    // The fields are split at the first two tabs and the value takes the rest of the line. A line
    // with an empty value fails the third read and is reported as well.
    if (!std::getline(fields, position, '\t') || !std::getline(fields, change.path, '\t') ||
        !std::getline(fields, change.value)) {
      ADD_FAILURE() << "feed_reader said: " << line;
      break;
    }
    change.position = std::stoull(position);
    seen.push_back(change);
  }
  return seen;
}

// The writers are processes of two writer threads and two reader threads each; the first to end
// exits while the others write.
TEST_F(DurableFeed, AReaderSeesTheChangesOfOtherProcessesOnceInCommitOrderAcrossItsRestart) {
  constexpr std::size_t writers = 3;
  constexpr std::size_t threads = 2;
  constexpr std::size_t counts[writers] = {10, 40, 70};
  // The counts are per thread: 2 * (10 + 40 + 70) = 240 changes.
  constexpr std::size_t total = threads * (counts[0] + counts[1] + counts[2]);
  // Creates the store before any child process starts, and closes it again. The run's changes
  // begin right after the returned position.
  const std::uint64_t start = [&] {
    persist::SqliteStore store(location);
    store.set(Kind::plain, "a:/before", "not in the run");
    return store.feedEnd();
  }();
  std::vector<Seen> seen;
  vimo_test::Child first({FEED_READER_FILE, std::to_string(start), std::to_string(total)},
                         settings());
  std::vector<std::unique_ptr<vimo_test::Child>> children;
  for (std::size_t w = 0; w < writers; ++w) {
    children.push_back(std::make_unique<vimo_test::Child>(
        std::vector<std::string>{STORE_WRITER_FILE, "w" + std::to_string(w),
                                 std::to_string(counts[w]), std::to_string(threads), "0", "2"},
        settings()));
  }
  seen = readChanges(first, total / 3);
  // Lines the first reader printed beyond these 80 are dropped. The second starts from the last
  // change taken here, so it must deliver the dropped ones again.
  first.kill();  // the reader stops part way, and a new one resumes after its last position
  first.wait();
  ASSERT_FALSE(seen.empty());
  vimo_test::Child second(
      {FEED_READER_FILE, std::to_string(seen.back().position), std::to_string(total - seen.size())},
      settings());
  // The limit is above the 160 changes still due, so reading goes on until the reader's output
  // ends and a surplus change would be noticed.
  for (const Seen& change : readChanges(second, total)) {
    seen.push_back(change);
  }
  EXPECT_EQ(vimo_test::exitCode(second.wait()), 0);
  std::set<std::string> acknowledged;
  for (std::size_t w = 0; w < writers; ++w) {
    std::string line;
    while (children[w]->readLine(line)) {
      EXPECT_THAT(line, Not(AnyOf(HasSubstr("failed"), HasSubstr("stale"))));
      // Adds the writer's name to make the line equal the path in the feed, for example "0/17"
      // from writer 1 becomes "w1/0/17".
      acknowledged.insert("w" + std::to_string(w) + "/" + line);
    }
    EXPECT_EQ(vimo_test::exitCode(children[w]->wait()), 0);
  }
  ASSERT_EQ(acknowledged.size(), total);
  ASSERT_EQ(seen.size(), total);
  std::map<std::string, int> lastOfThread;  // each writer thread's writes come in its own order
  std::set<std::string> paths;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // No path is written twice, so no change replaces another and the positions must follow start
    // without a hole.
    EXPECT_EQ(seen[i].position, start + i + 1) << "commit order broken or a change repeated";
    // For the path "w1/0/17" the name is "0/17", the thread "w1/0" and the index 17.
    const std::string name = seen[i].path.substr(seen[i].path.find('/') + 1);
    EXPECT_EQ(seen[i].value, "value " + name);
    EXPECT_TRUE(paths.insert(seen[i].path).second) << seen[i].path << " seen twice";
    const auto slash = seen[i].path.rfind('/');
    const std::string thread = seen[i].path.substr(0, slash);
    const int index = std::stoi(seen[i].path.substr(slash + 1));
    const auto last = lastOfThread.find(thread);
    EXPECT_TRUE(last == lastOfThread.end() || last->second < index) << seen[i].path;
    lastOfThread[thread] = index;
  }
  // Compares both ways: no acknowledged write is missing from the feed, and the feed shows none
  // that was not acknowledged.
  EXPECT_EQ(paths, acknowledged);
}

}  // namespace
