// What the durable store promises a caller: it syncs every acknowledged set to disk, through the
// host's default VFS of the moment; its writes wait for programs that hold SQLite's lock without
// the store's lock file; and two seals of one secret differ.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "persist/store.h"

namespace {

using persist::Kind;
using persist::SqliteLocation;

// A folder of its own for each test, removed afterwards.
class StoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vimo-promises-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    location = {folder + "/attributes.db", folder + "/secret.key"};
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

  std::string folder;
  SqliteLocation location;
};

// ---- The durable store's syncs ------------------------------------------------------------------

// Counts the syncs that SQLite asks of any file, through a VFS that wraps the default one and is
// the default itself while the counter lives (one counter at a time). A file opened through it
// keeps the methods of the wrapped VFS, but in a copy whose xSync counts first.
class SyncCounter {
 public:
  SyncCounter() : wrapped_(sqlite3_vfs_find(nullptr)), vfs_(*wrapped_) {
    vfs_.zName = "sync-counter";
    vfs_.xOpen = &SyncCounter::open;
    active = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCounter() {
    sqlite3_vfs_unregister(&vfs_);
    active = nullptr;
  }
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  int syncs() const { return syncs_.load(); }

 private:
  // A wrapped file's methods; the file's pMethods points at the first member.
  struct CountingMethods {
    sqlite3_io_methods methods;
    const sqlite3_io_methods* original;
    SyncCounter* counter;
  };

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    SyncCounter* self = active;
    const int opened = self->wrapped_->xOpen(self->wrapped_, name, file, flags, outFlags);
    if (opened == SQLITE_OK && file->pMethods != nullptr) {
      file->pMethods = &self->countingCopyOf(file->pMethods)->methods;
    }
    return opened;
  }

  static int sync(sqlite3_file* file, int flags) {
    const auto* methods = reinterpret_cast<const CountingMethods*>(file->pMethods);
    ++methods->counter->syncs_;
    return methods->original->xSync(file, flags);
  }

  CountingMethods* countingCopyOf(const sqlite3_io_methods* original) {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (CountingMethods& copy : copies_) {
      if (copy.original == original) {
        return &copy;
      }
    }
    copies_.push_back(CountingMethods{*original, original, this});
    copies_.back().methods.xSync = &SyncCounter::sync;
    return &copies_.back();
  }

  static inline SyncCounter* active = nullptr;  // the wrapped VFS's own data stays in place

  sqlite3_vfs* wrapped_;
  sqlite3_vfs vfs_;
  std::atomic<int> syncs_{0};
  std::mutex mutex_;
  std::list<CountingMethods> copies_;  // a list, so that the files' pointers stay valid
};

using DurableStore = StoreFolder;

TEST_F(DurableStore, EverySetIsSyncedToDiskBeforeItReturns) {
  const SyncCounter counter;
  persist::SqliteStore store(location);
  store.set(Kind::plain, "first:/set", "makes the files");
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    for (int i = 0; i < 5; ++i) {
      const std::string value = "value " + std::to_string(i);
      const int before = counter.syncs();
      EXPECT_TRUE(store.set(kind, "a:/" + std::to_string(i), value));
      EXPECT_GE(counter.syncs() - before, 1) << (kind == Kind::secret ? "secret " : "") << i;
    }
  }
}

// A VFS that the host program makes the default after the store's first use serves the stores
// opened from then on: the folder VFS hands each call to the default of the moment.
TEST_F(DurableStore, AVfsMadeTheDefaultAfterTheFirstStoreServesTheStoresOpenedLater) {
  persist::SqliteStore(location).set(Kind::plain, "a:/first", "sets the store's VFS up");
  const SyncCounter counter;
  persist::SqliteStore later({folder + "/later.db", folder + "/later.key"});
  EXPECT_TRUE(later.set(Kind::plain, "a:/x", "v"));
  EXPECT_GE(counter.syncs(), 1) << "the set did not reach the default VFS";
}

// A host that unregisters the default VFS it had when the store first opened leaves SQLite with
// the store's own VFS as its default, which a VFS the host makes the default then wraps: the
// stores opened later work through it all the same, without a call that never ends. The store
// of this test must be the process's first (ctest runs each test in a process of its own).
TEST_F(DurableStore, AStoreOpensAfterTheHostRemovedTheDefaultVfsItHadAtTheFirstStore) {
  {
    const SyncCounter host;
    persist::SqliteStore(location).set(Kind::plain, "a:/first", "sets the store's VFS up");
  }
  const SyncCounter counter;
  persist::SqliteStore later({folder + "/later.db", folder + "/later.key"});
  EXPECT_TRUE(later.set(Kind::plain, "a:/x", "v"));
  EXPECT_GE(counter.syncs(), 1) << "the set did not reach the default VFS";
}

// ---- Writers that do not know the lock file
// ------------------------------------------------------

// A program that writes through SQLite alone (an older release, the sqlite3 shell) holds SQLite's
// lock for a while: a write of the store waits for it, also after the checkpoint that follows a
// removal, which gives up at once while another connection writes.
TEST_F(DurableStore, AWriteWaitsForSqlitesLockHeldByAnotherProgramAlsoAfterARemoval) {
  persist::SqliteStore store(location);
  store.set(Kind::plain, "a:/gone", "x");
  ASSERT_TRUE(store.remove(Kind::plain, "a:/gone"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(location.database.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread releaser([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  EXPECT_NO_THROW(store.set(Kind::plain, "a:/after", "waited"));
  releaser.join();
  sqlite3_close(other);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/after", found), "waited");
}

// ---- Seals --------------------------------------------------------------------------------------

// The stored bytes of the secret at `path`, read from the database file directly.
std::string storedSecret(const std::string& database, const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM attributes WHERE kind = 1 AND path = ?1", -1,
                               &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(statement, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  std::string stored;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    stored.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return stored;
}

TEST_F(DurableStore, TwoSealsOfTheSameSecretDiffer) {
  persist::SqliteStore store(location);
  store.set(Kind::secret, "a:/token", "the same secret");
  const std::string first = storedSecret(location.database, "a:/token");
  store.set(Kind::secret, "a:/token", "the same secret");
  const std::string second = storedSecret(location.database, "a:/token");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  bool found = false;
  EXPECT_EQ(store.get(Kind::secret, "a:/token", found), "the same secret");
}

}  // namespace
