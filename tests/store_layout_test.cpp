// The durable store's layouts: a store of an older layout is read as it is, upgraded in place on
// its next write that changes something, with every attribute kept byte for byte, and an upgrade
// cut short by a kill leaves one layout or the other.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using persist::SqliteStore;
using vimo_test::fileBytes;

using StoreLayoutTest = vimo_test::StoreFolderTest;

// One attribute that the tests write with set and later expect back unchanged. attributes() holds
// the list of them and expectAll() compares a store with it, so a case added there is checked by
// the tests that use both.
struct Attribute {
  Kind kind;
  std::string path;
  std::string value;
};

// The cases where a copy between layouts could lose something. "a:/large" and the path with a zero
// byte exist as both kinds, so kind must stay part of an attribute's identity. The strings with a
// zero byte are given their lengths (8 and 3), as a bare literal would end at the zero.
const std::vector<Attribute>& attributes() {
  static const std::vector<Attribute> all{
      {Kind::plain, "a:/plain", "PLAIN"},
      {Kind::secret, "a:/secret", "SECRET"},
      {Kind::plain, std::string("a:/\0zero", 8), std::string("v\0w", 3)},
      {Kind::secret, std::string("a:/\0zero", 8), std::string("s\0t", 3)},
      {Kind::plain, "a:/empty", ""},
      {Kind::plain, "a:/large", std::string(1 << 20, 'L')},
      {Kind::secret, "a:/large", std::string(1 << 16, 'S')},
  };
  return all;
}

// Reads through the store given, so the caller decides whether that is a store just opened on an
// older layout or on an upgraded one.
void expectAll(SqliteStore& store) {
  for (const Attribute& attribute : attributes()) {
    // Starts false for each attribute, so that a true left by the one before cannot pass for this
    // one; the empty value needs this check most, as its text alone says little.
    bool found = false;
    EXPECT_EQ(store.get(attribute.kind, attribute.path, found), attribute.value);
    EXPECT_TRUE(found);
  }
}

TEST_F(StoreLayoutTest, OlderLayoutsAreReadAsTheyAreAndUpgradedOnTheirNextWrite) {
  for (const int layout : {0, 1, 2}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    // The framework runs these two once for a whole test, so the loop calls them itself to give
    // each layout a fresh start. The framework's own last TearDown then pairs with the last SetUp
    // here.
    TearDown();
    SetUp();
    {
      SqliteStore store(location);
      for (const Attribute& attribute : attributes()) {
        store.set(attribute.kind, attribute.path, attribute.value);
      }
    }
    vimo_test::toOlderLayout(location.database, layout);
    // The reference for both comparisons below. Each store is closed by the end of its block
    // before the file is read, because in WAL mode a change can sit in the log and reach the main
    // file only when the last connection closes.
    const std::string older = fileBytes(location.database);
    {
      SqliteStore store(location);
      expectAll(store);
    }
    EXPECT_EQ(fileBytes(location.database), older) << "a read changed the file";
    {
      SqliteStore store(location);
      EXPECT_FALSE(store.remove(Kind::plain, "a:/none"));
    }
    EXPECT_EQ(fileBytes(location.database), older) << "a removal of nothing changed the file";
    {
      SqliteStore store(location);
      store.set(Kind::plain, "a:/new", "after");
    }
    EXPECT_EQ(query("PRAGMA application_id"), "1986620783");
    EXPECT_EQ(query("PRAGMA user_version"), vimo_test::currentLayout);
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_schema WHERE name = 'attributes_by_path'"), "1");
    // Attributes carried over from a layout without a feed get position 0, so the one written
    // after them is the only one above it.
    EXPECT_EQ(query("SELECT path FROM attributes WHERE position > 0"), "a:/new")
        << "the feed starts with the upgrade";
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
    SqliteStore store(location);
    expectAll(store);
    store.set(Kind::secret, "a:/another", "sealed");  // records the key's check if none was
    EXPECT_EQ(query("SELECT count(*) FROM settings WHERE name = 'key check'"), "1");
  }
}

// A new store has 16 KiB pages, so that a large value goes into the log in few frames: a 1 MiB
// value and the pages that lead to it in about 70 frames, where 4 KiB pages took over 257.
TEST_F(StoreLayoutTest, ANewStoreWritesALargeValueInFewFrames) {
  SqliteStore store(location);
  store.set(Kind::plain, "a:/first", "1");
  // Taken after a first write, when the log and its header already exist, so the difference counts
  // only the frames of the large value.
  const std::size_t before = fileBytes(location.database + "-wal").size();
  store.set(Kind::plain, "a:/large", std::string(1 << 20, 'L'));
  const std::size_t logBytes = fileBytes(location.database + "-wal").size() - before;
  const std::size_t pageSize = std::stoul(query("PRAGMA page_size"));
  EXPECT_EQ(pageSize, 16384u);
  constexpr std::size_t frameHeader = 24;
  // A frame is a header and one page, 24 + 16384 = 16408 bytes. The value alone fills 1048576 /
  // 16384 = 64 pages, which leaves 16 frames for the pages around it.
  EXPECT_LE(logBytes / (pageSize + frameHeader), 80u) << "frames of the log for 1 MiB";
}

// A store made with 4 KiB pages, as stores were before, keeps them: read, written (a large value
// again, a new one, a removal) and read again as it is.
TEST_F(StoreLayoutTest, AStoreOfSmallPagesIsReadAndWrittenAsItIs) {
  {
    // This store must be closed before the rebuild below, since SQLite leaves WAL mode only when
    // no other connection has the database open.
    SqliteStore store(location);
    for (const Attribute& attribute : attributes()) {
      store.set(attribute.kind, attribute.path, attribute.value);
    }
  }
  // The page size changes only in a rebuild outside the log's mode.
  vimo_test::runSql(location.database,
                    "PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM; "
                    "PRAGMA journal_mode=WAL");
  // Stops the test here if the rebuild did not take, as the rest would then say nothing about
  // small pages.
  ASSERT_EQ(query("PRAGMA page_size"), "4096");
  const std::string larger(1 << 21, 'M');
  {
    SqliteStore store(location);
    expectAll(store);
    EXPECT_TRUE(store.set(Kind::plain, "a:/large", larger));
    EXPECT_TRUE(store.set(Kind::plain, "a:/new", "after"));
    EXPECT_TRUE(store.remove(Kind::plain, "a:/empty"));
  }
  EXPECT_EQ(query("PRAGMA page_size"), "4096");
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  SqliteStore store(location);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/large", found), larger);
  EXPECT_EQ(store.get(Kind::plain, "a:/new", found), "after");
  // The secret shares its path with the plain value that was replaced, and must not change with
  // it.
  EXPECT_EQ(store.get(Kind::secret, "a:/large", found), std::string(1 << 16, 'S'));
  store.get(Kind::plain, "a:/empty", found);
  EXPECT_FALSE(found);
}

// Kills a tool at a random moment of its first write, again and again from the same older file,
// and checks that what remains is whole.
TEST_F(StoreLayoutTest, AnUpgradeCutShortLeavesOneLayoutOrTheOther) {
  // One attribute set through the store and 29999 rows added by SQL, enough that the upgrade takes
  // time and a kill can land inside it.
  constexpr int count = 30000;
  {
    SqliteStore store(location);
    store.set(Kind::plain, "a:/first", "1");
  }
  vimo_test::runSql(location.database,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(count - 1) +
                        ") INSERT INTO attributes (kind, path, value, position) SELECT 0, "
                        "CAST('bulk/' || i AS BLOB), zeroblob(40), 0 FROM n");
  vimo_test::toOlderLayout(location.database, 0);
  const std::string older = fileBytes(location.database);
  std::mt19937 random(20261222);
  int upgraded = 0;
  int kept = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A log left by the tool killed in the round before belongs to the old file; SQLite could
    // replay it over the fresh copy.
    for (const char* journal : {"-wal", "-shm"}) {
      ::unlink((location.database + journal).c_str());
    }
    {
      std::ofstream copy(location.database, std::ios::binary | std::ios::trunc);
      copy << older;
    }
    {
      vimo_test::Child tool({VIMO_TOOL_FILE, "set", "a:/x", "y"}, settings());
      // From 0 to 60 ms, so kills can fall before, during or after the upgrade.
      const timespec pause{0, std::uniform_int_distribution<long>(0, 60'000'000)(random)};
      ::nanosleep(&pause, nullptr);
      tool.kill();
      // Waits until the process is gone, so that it no longer holds the database when the queries
      // open it.
      tool.wait();
    }
    const std::string version = query("PRAGMA user_version");
    EXPECT_THAT(version, ::testing::AnyOf("0", vimo_test::currentLayout));
    (version == vimo_test::currentLayout ? upgraded : kept) += 1;
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
    // 30000 if the tool's "a:/x" was not committed, 30001 if it was.
    EXPECT_THAT(query("SELECT count(*) FROM attributes"),
                ::testing::AnyOf(std::to_string(count), std::to_string(count + 1)));
    SqliteStore store(location);
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, "a:/first", found), "1");
  }
  // How many rounds end each way depends on the machine's speed, so the counts are recorded and
  // not asserted.
  RecordProperty("upgrades_finished_before_the_kill", upgraded);
  RecordProperty("upgrades_cut_short", kept);
}

TEST_F(StoreLayoutTest, AWriteThatFailsAfterItsUpgradeLeavesTheStoreToBeUpgradedAgain) {
  {
    SqliteStore store(location);
    store.set(Kind::secret, "a:/secret", "SECRET");
  }
  vimo_test::toOlderLayout(location.database, 0);
  // Kept to be put back later: the stored secret can be read only with the key that sealed it.
  const std::string key = fileBytes(location.keyFile);
  ASSERT_EQ(::unlink(location.keyFile.c_str()), 0);
  // This one store lives through the failure and the key's return, so it must recover without
  // being reopened.
  SqliteStore store(location);
  EXPECT_THROW(store.set(Kind::secret, "a:/new", "x"), persist::StoreError);  // the key is missing
  EXPECT_EQ(query("PRAGMA user_version"), "0");  // the upgrade went with the failed write
  {
    std::ofstream restored(location.keyFile, std::ios::binary);
    restored << key;
  }
  ::chmod(location.keyFile.c_str(), 0600);
  bool found = false;
  EXPECT_EQ(store.get(Kind::secret, "a:/secret", found), "SECRET");
  EXPECT_TRUE(store.set(Kind::secret, "a:/new", "x"));
  EXPECT_EQ(query("PRAGMA user_version"), vimo_test::currentLayout);
  EXPECT_EQ(store.get(Kind::secret, "a:/new", found), "x");
}

// Secrets that cannot be sealed and removals of nothing, from two threads, so that they share
// groups: the removals are made again without the secrets, and still change nothing.
TEST_F(StoreLayoutTest, RefusedSecretsAndRemovalsOfNothingLeaveAnOlderLayoutAsItIs) {
  {
    SqliteStore store(location);
    store.set(Kind::secret, "a:/secret", "SECRET");
  }
  vimo_test::toOlderLayout(location.database, 2);
  ASSERT_EQ(::unlink(location.keyFile.c_str()), 0);  // the store holds a secret: no new key
  {
    SqliteStore store(location);
    constexpr int count = 200;
    std::thread secrets([&store] {
      for (int i = 0; i < count; ++i) {
        EXPECT_THROW(store.set(Kind::secret, "a:/t", "x"), persist::StoreError);
      }
    });
    for (int i = 0; i < count; ++i) {
      EXPECT_FALSE(store.remove(Kind::plain, "a:/none"));
    }
    // The thread uses the store by reference, so it must end before the block destroys the store.
    secrets.join();
  }
  EXPECT_EQ(query("PRAGMA user_version"), "2");
}

// The layout must be checked at each write and not just on opening, since another process can
// change it in between.
TEST_F(StoreLayoutTest, ALayoutRaisedByANewerReleaseWhileTheStoreIsOpenStopsItsWrites) {
  SqliteStore store(location);
  EXPECT_TRUE(store.set(Kind::plain, "a:/x", "before"));
  vimo_test::runSql(location.database, "PRAGMA user_version=5");
  try {
    store.set(Kind::plain, "a:/x", "after");
    ADD_FAILURE() << "a write went into a layout this release does not know";
  } catch (const persist::StoreError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("made by a newer release (layout version 5"));
  }
  // Puts the known version back, so that the read below shows whether the refused write left
  // anything behind.
  vimo_test::runSql(location.database,
                    std::string("PRAGMA user_version=") + vimo_test::currentLayout);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/x", found), "before");
}

TEST_F(StoreLayoutTest, AnUpgradeThatFailsPassesItsOwnErrorAndKeepsTheOlderLayout) {
  {
    SqliteStore store(location);
    store.set(Kind::plain, "a:/first", "1");
  }
  vimo_test::runSql(
      location.database,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
      "4999) INSERT INTO attributes (kind, path, value, position) SELECT 0, CAST('bulk/' "
      "|| i AS BLOB), zeroblob(1000), 0 FROM n");
  vimo_test::toOlderLayout(location.database, 0);
  // Measured after the change to the older layout, as this is the file the upgrade starts from.
  const auto size = static_cast<rlim_t>(fileBytes(location.database).size());
  std::string output;
  int status = 0;
  {
    const vimo_test::FileSizeLimit limit(size / 2);  // the copy of the table does not fit
    vimo_test::Child tool({VIMO_TOOL_FILE, "set", "a:/x", "y"}, settings());
    // Reads to the end of the output before waiting, as a child that fills its pipe would
    // otherwise never exit.
    output = tool.readAll();
    status = tool.wait();
  }
  EXPECT_EQ(vimo_test::exitCode(status), 4);
  EXPECT_THAT(output, ::testing::HasSubstr(location.database));
  // SQLite may already have rolled back by itself after a failed write; a second rollback then
  // fails too, and its message must not replace the first error.
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("roll back")));
  EXPECT_EQ(query("PRAGMA user_version"), "0");
  // The first attribute and the 4999 added rows, without the tool's "a:/x".
  EXPECT_EQ(query("SELECT count(*) FROM attributes"), "5000");
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
}

}  // namespace
