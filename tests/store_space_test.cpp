// The durable store gives the space of what it no longer holds back to the file system: by itself
// after a commit that frees much, and all of it on compact(); a store made before it did so is
// switched once and keeps its data; readers of other processes read on meanwhile.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using persist::SqliteStore;
using persist::Write;
using vimo_test::Child;
using vimo_test::ChildOptions;

using StoreSpaceTest = vimo_test::StoreFolderTest;

constexpr std::size_t largeSize = 16 << 20;
constexpr off_t smallFile = 256 * 1024;  // what a store of a few small attributes takes at most

off_t fileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// The bytes of the store's file and its log, which holds the newest commits first.
off_t storeSize(const std::string& database) {
  return fileSize(database) + fileSize(database + "-wal");
}

// Writes the attributes that stay beside the large one, and checks them.
void writeKept(SqliteStore& store) {
  store.set(Kind::plain, "a:/kept", "kept");
  store.set(Kind::plain, "a:/zero", std::string("z\0z", 3));
}

void expectKept(SqliteStore& store) {
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/kept", found), "kept");
  EXPECT_TRUE(found);
  EXPECT_EQ(store.get(Kind::plain, "a:/zero", found), std::string("z\0z", 3));
  EXPECT_TRUE(found);
}

// Each way a large value leaves a store, in the user's store and in a layer (which keeps a
// rollback journal): the file is back to the size of what stays, and the store reads and writes.
TEST_F(StoreSpaceTest, AValueThatLeavesGivesItsSpaceBack) {
  struct Case {
    const char* name;
    void (*leave)(SqliteStore&);
  };
  const Case cases[] = {
      {"removal", [](SqliteStore& store) { EXPECT_TRUE(store.remove(Kind::plain, "a:/large")); }},
      {"smaller value", [](SqliteStore& store) { store.set(Kind::plain, "a:/large", "small"); }},
      {"batch",
       [](SqliteStore& store) {
         EXPECT_EQ(store.apply({Write{Kind::plain, "a:/large", std::nullopt},
                                Write{Kind::plain, "a:/other", std::string("o")}}),
                   1U);
       }},
  };
  // A value whose removal leaves the log short, and one whose removal SQLite copies in itself.
  const std::size_t sizes[] = {2 * SqliteStore::giveBackFrom, largeSize};
  for (const bool layer : {false, true}) {
    for (const Case& one : cases) {
      for (const std::size_t size : sizes) {
        SCOPED_TRACE(std::string(one.name) + " of " + std::to_string(size) +
                     (layer ? " in a layer" : " in a store"));
        TearDown();
        SetUp();
        location.layer = layer;
        SqliteStore store(location);
        writeKept(store);
        EXPECT_EQ(query("PRAGMA auto_vacuum"), "2") << "made without pointer maps";
        store.set(Kind::plain, "a:/large", std::string(size, 'L'));
        const off_t full = storeSize(location.database);
        EXPECT_GT(full, static_cast<off_t>(size));
        one.leave(store);
        const off_t after = storeSize(location.database);
        EXPECT_LT(after, smallFile) << "from " << full;
        EXPECT_EQ(store.compact(), 0U) << "the commit left free pages";
        expectKept(store);
        store.set(Kind::plain, "a:/new", "new");
        bool found = false;
        EXPECT_EQ(store.get(Kind::plain, "a:/new", found), "new");
        EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
      }
    }
  }
}

// Free pages under the threshold stay until compact() gives them back, and it says how many bytes
// that was.
TEST_F(StoreSpaceTest, CompactGivesBackWhatTheCommitsLeft) {
  SqliteStore store(location);
  writeKept(store);
  const std::size_t under = SqliteStore::giveBackFrom / 2;
  store.set(Kind::plain, "a:/large", std::string(under, 'L'));
  store.set(Kind::plain, "a:/after", std::string(under / 4, 'A'));  // pages past the free ones
  ASSERT_TRUE(store.remove(Kind::plain, "a:/large"));
  const off_t before = fileSize(location.database);
  const std::uint64_t given = store.compact();
  EXPECT_GE(given, under);
  EXPECT_EQ(fileSize(location.database), before - static_cast<off_t>(given));
  EXPECT_EQ(query("PRAGMA freelist_count"), "0");
  expectKept(store);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/after", found), std::string(under / 4, 'A'));
}

// A store made before stores gave space back has no pointer maps; of each layout, it is switched
// by the first commit that frees much, or by compact(), and keeps every attribute, secrets
// included, and its mark.
TEST_F(StoreSpaceTest, AStoreMadeWithoutPointerMapsIsSwitchedAndKeepsItsData) {
  for (const int layout : {2, 4}) {
    for (const bool byCompact : {false, true}) {
      SCOPED_TRACE("layout " + std::to_string(layout) + (byCompact ? ", compact" : ", removal"));
      TearDown();
      SetUp();
      {
        SqliteStore store(location);
        writeKept(store);
        store.set(Kind::secret, "a:/secret", "SECRET");
        store.set(Kind::plain, "a:/large", std::string(largeSize, 'L'));
      }
      if (layout != 4) {
        vimo_test::toOlderLayout(location.database, layout);
      }
      vimo_test::runSql(location.database, "PRAGMA auto_vacuum=NONE; VACUUM");
      ASSERT_EQ(query("PRAGMA auto_vacuum"), "0");
      {
        SqliteStore store(location);
        if (byCompact) {
          // Removed by an older release, which left its pages free.
          vimo_test::runSql(location.database,
                            "DELETE FROM attributes WHERE path = CAST('a:/large' AS BLOB)");
          EXPECT_GT(fileSize(location.database), static_cast<off_t>(largeSize));
          EXPECT_GT(store.compact(), largeSize - smallFile);
        } else {
          EXPECT_TRUE(store.remove(Kind::plain, "a:/large"));
        }
        EXPECT_LT(storeSize(location.database), smallFile);
        expectKept(store);
        bool found = false;
        EXPECT_EQ(store.get(Kind::secret, "a:/secret", found), "SECRET");
      }
      EXPECT_EQ(query("PRAGMA auto_vacuum"), "2");
      // A compaction changes no attribute, so it leaves the layout for the next write to upgrade.
      EXPECT_EQ(query("PRAGMA user_version"),
                byCompact ? std::to_string(layout) : vimo_test::currentLayout);
      EXPECT_EQ(query("PRAGMA application_id"), "1986620783");
      EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
    }
  }
}

// Processes that read the store while large values come and go and the store compacts, in a
// store of this release and in one made before, whose first giving back rebuilds it (16 MiB):
// every read answers the value, within a short busy timeout, and a watcher sees the changes in
// order.
TEST_F(StoreSpaceTest, ReadersOfOtherProcessesReadOnWhileSpaceIsGivenBack) {
  constexpr int rounds = 8;
  for (const bool madeBefore : {false, true}) {
    SCOPED_TRACE(madeBefore ? "made before" : "of this release");
    TearDown();
    SetUp();
    const std::string bulk(madeBefore ? largeSize : 0, 'B');
    {
      SqliteStore store(location);
      writeKept(store);
      store.set(Kind::plain, "a:/bulk", bulk);
    }
    if (madeBefore) {
      vimo_test::runSql(location.database, "PRAGMA auto_vacuum=NONE; VACUUM");
    }
    SqliteStore store(location);
    ChildOptions options = settings();
    options.environment.push_back(std::string(persist::busyTimeoutVariable) + "=500");
    Child watch({VIMO_TOOL_FILE, "watch", "--from", std::to_string(store.feedEnd())}, options);
    std::string line;
    ASSERT_TRUE(watch.readLine(line)) << "the watch did not start";
    std::vector<std::unique_ptr<Child>> readers;
    for (int r = 0; r < 3; ++r) {
      readers.push_back(std::make_unique<Child>(
          std::vector<std::string>{"/bin/sh", "-c",
                                   std::string("for i in $(seq 40); do \"") + VIMO_TOOL_FILE +
                                       "\" get a:/kept || exit 1; done"},
          options));
    }
    const std::string large(SqliteStore::giveBackFrom * 2, 'L');
    for (int round = 0; round < rounds; ++round) {
      store.set(Kind::plain, "a:/large", large);
      ASSERT_TRUE(store.remove(Kind::plain, "a:/large"));
      store.compact();
    }
    std::string expected;
    for (int i = 0; i < 40; ++i) {
      expected += "kept\n";
    }
    for (auto& reader : readers) {
      EXPECT_EQ(reader->readAll(), expected);
      EXPECT_EQ(vimo_test::exitCode(reader->wait()), 0);
    }
    // The watch gives the newest change of each path, so it may skip some of a path's changes;
    // it gives each in order, and the last.
    store.set(Kind::plain, "a:/done", "done");
    std::vector<std::string> seen;
    while (seen.size() <= 2 * rounds && watch.readLine(line)) {
      seen.push_back(line.substr(line.find(' ') + 1, 16));
      if (seen.back() == "set a:/done done") {
        break;
      }
      EXPECT_THAT(seen.back(),
                  ::testing::AnyOf("unset a:/large", ::testing::StartsWith("set a:/large L")));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "set a:/done done");
    watch.kill();
    watch.wait();
    EXPECT_LT(storeSize(location.database), smallFile + static_cast<off_t>(bulk.size()));
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, "a:/bulk", found), bulk);
    EXPECT_EQ(query("PRAGMA auto_vacuum"), "2");
  }
}

}  // namespace
