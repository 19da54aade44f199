// The durable store: byte-exact round trips, persistence across processes, crash safety,
// secrets sealed at rest, owner-only files and clear errors.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/Resource.h"
#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"
#include "vimo/vimo.h"

namespace {

using persist::Kind;
using persist::SqliteLocation;
using persist::SqliteStore;
using persist::StoreError;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo_test::Child;
using vimo_test::ChildOptions;
using vimo_test::fileBytes;
using vimo_test::FileSizeLimit;

using SqliteStoreTest = vimo_test::StoreFolderTest;

TEST_F(SqliteStoreTest, SecretsNeverLieInTheFilesInTheClear) {
  SqliteStore store(location);
  store.set(Kind::plain, "a:/plain", "PLAIN-MARKER-1234");
  store.set(Kind::secret, "a:/secret", "SECRET-MARKER-5678");
  // The store's connections stay open, so the write is still in the WAL file.
  const std::string files = fileBytes(location.database) + fileBytes(location.database + "-wal");
  EXPECT_THAT(files, HasSubstr("PLAIN-MARKER-1234"));  // the scan would see a value in the clear
  EXPECT_THAT(files, Not(HasSubstr("SECRET-MARKER-5678")));
}

// A value's bytes leave the files when its removal commits, or when a later value replaces it: a
// large one (on pages of its own), a small one beside others on one page, and a sealed secret.
TEST_F(SqliteStoreTest, ARemovedValuesBytesLeaveTheFilesWhenTheRemovalCommits) {
  SqliteStore store(location);
  store.set(Kind::plain, "a:/neighbour", "stays");
  const std::string large = "LARGE-MARKER" + std::string(200000, 'l');
  store.set(Kind::plain, "a:/large", large);
  store.set(Kind::plain, "a:/small", "SMALL-MARKER-4321");
  store.set(Kind::plain, "a:/replaced", "OLD-MARKER-8765");
  store.set(Kind::secret, "a:/secret", "secret value");
  bool found = false;
  const std::string sealed = vimo_test::StoreFolderTest::query(
      "SELECT hex(value) FROM attributes WHERE kind = 1 AND path = CAST('a:/secret' AS BLOB)");
  const auto files = [this] {
    return fileBytes(location.database) + fileBytes(location.database + "-wal");
  };
  ASSERT_THAT(files(), HasSubstr("SMALL-MARKER-4321"));
  store.set(Kind::plain, "a:/replaced", "new");
  for (const char* path : {"a:/large", "a:/small"}) {
    EXPECT_TRUE(store.remove(Kind::plain, path));
  }
  EXPECT_TRUE(store.remove(Kind::secret, "a:/secret"));
  const std::string after = files();
  for (const char* marker : {"LARGE-MARKER", "SMALL-MARKER-4321", "OLD-MARKER-8765"}) {
    EXPECT_THAT(after, Not(HasSubstr(marker)));
  }
  std::string sealedBytes;
  for (std::size_t i = 0; i + 1 < sealed.size(); i += 2) {
    sealedBytes += static_cast<char>(std::stoi(sealed.substr(i, 2), nullptr, 16));
  }
  EXPECT_THAT(after, Not(HasSubstr(sealedBytes.substr(sealedBytes.size() - 24))))
      << "the sealed secret";
  EXPECT_EQ(store.get(Kind::plain, "a:/neighbour", found), "stays");
}

// What the store keeps grows with its attributes, not with their history: many sets of one large
// value leave a file of a few times the value, and while the store is open its log stays within
// a bound of its own.
TEST_F(SqliteStoreTest, ManySetsOfOneLargeValueLeaveAFewTimesTheValueOnDisk) {
  constexpr std::uintmax_t size = 100000;
  constexpr std::uintmax_t logBound = 4 << 20;
  const auto onDisk = [this] {
    return fileBytes(location.database).size() + fileBytes(location.database + "-wal").size();
  };
  std::uintmax_t largest = 0;
  {
    SqliteStore store(location);
    for (int i = 0; i < 300; ++i) {
      store.set(Kind::plain, "a:/large", std::to_string(i) + std::string(size, 'v'));
      if (i % 50 == 49) {
        largest = std::max<std::uintmax_t>(largest, onDisk());
      }
    }
  }
  EXPECT_LE(onDisk(), 20 * size) << "bytes left on disk";
  EXPECT_LE(largest, 20 * size + logBound) << "bytes on disk while open, the log included";
}

TEST_F(SqliteStoreTest, FoldersAndFilesAreTheOwnersAlone) {
  SqliteStore store(location);
  store.set(Kind::secret, "a:/s", "v");
  EXPECT_EQ(vimo_test::fileMode(folder + "/data"), 0700u);
  EXPECT_EQ(vimo_test::fileMode(folder + "/config"), 0700u);
  EXPECT_EQ(vimo_test::fileMode(location.database), 0600u);
  EXPECT_EQ(vimo_test::fileMode(location.database + "-wal"), 0600u);
  EXPECT_EQ(vimo_test::fileMode(location.keyFile), 0600u);
  EXPECT_EQ(fileBytes(location.keyFile).size(), 32u);
}

TEST_F(SqliteStoreTest, ChangedCiphertextGivesAClearErrorWithoutTheValue) {
  {
    SqliteStore store(location);
    store.set(Kind::secret, "a:/s", "SECRET-VALUE");
    store.set(Kind::secret, "a:/t", "SECRET-VALUE");
  }
  // a:/t zeroed; a:/u shorter than a nonce and a tag, which it must hold to be opened at all.
  query(
      "UPDATE attributes SET value = CAST(zeroblob(length(value)) AS BLOB) WHERE path = "
      "CAST('a:/t' AS BLOB)");
  query(
      "INSERT INTO attributes (kind, path, value, position) VALUES (1, CAST('a:/u' AS BLOB), "
      "X'0102', 0)");
  const auto expectRefusal = [](SqliteStore& store, const std::string& path, const char* why) {
    bool found = false;
    try {
      store.get(Kind::secret, path, found);
      ADD_FAILURE() << path << " decrypted";
    } catch (const StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr(why));
      EXPECT_THAT(error.what(), Not(HasSubstr("SECRET-VALUE")));
    }
  };
  SqliteStore store(location);
  bool found = false;
  EXPECT_EQ(store.get(Kind::secret, "a:/s", found), "SECRET-VALUE");
  expectRefusal(store, "a:/t", "does not decrypt");
  expectRefusal(store, "a:/u", "damaged (too short to decrypt)");
}

TEST_F(SqliteStoreTest, SealedSecretIsBoundToItsPath) {
  {
    SqliteStore store(location);
    store.set(Kind::secret, "a:/s", "SECRET-VALUE");
  }
  query("UPDATE attributes SET path = CAST('a:/moved' AS BLOB)");
  SqliteStore store(location);
  bool found = false;
  EXPECT_THROW(store.get(Kind::secret, "a:/moved", found), StoreError);
}

TEST_F(SqliteStoreTest, UnusableLocationFailsClearlyThroughTheLibrary) {
  const auto previous = persist::useStore(std::make_shared<SqliteStore>(
      SqliteLocation{"/dev/null/vimo/attributes.db", location.keyFile}));
  vimo::disconnect();
  try {
    vimo::write("a:/x", "v");
    ADD_FAILURE() << "the write was reported as done";
  } catch (const StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr("/dev/null/vimo"));
  }
  EXPECT_FALSE(persist::clientRegistered());
  persist::useStore(previous);
}

TEST_F(SqliteStoreTest, AnEmptyStoreSettingIsRefusedNotTakenForTheDefault) {
  const char* saved = std::getenv(persist::storeVariable);
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv(persist::storeVariable, "", 1);
  const SqliteLocation fromEnvironment = SqliteLocation::fromEnvironment();
  if (saved != nullptr) {
    ::setenv(persist::storeVariable, previous.c_str(), 1);
  } else {
    ::unsetenv(persist::storeVariable);
  }
  EXPECT_EQ(fromEnvironment.database, "");
  SqliteStore store({"", location.keyFile});
  bool found = false;
  try {
    store.get(Kind::plain, "a:/x", found);
    ADD_FAILURE() << "a store without a name was opened";
  } catch (const StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr("the name of the store's file is empty"));
  }
}

TEST_F(SqliteStoreTest, CorruptFileFailsClearly) {
  ::mkdir((folder + "/data").c_str(), 0700);
  std::ofstream(location.database) << std::string(4096, 'j');
  SqliteStore store(location);
  bool found = false;
  try {
    store.get(Kind::plain, "a:/x", found);
    ADD_FAILURE() << "a corrupt file was read";
  } catch (const StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr("not a database"));
  }
}

TEST_F(SqliteStoreTest, FullDiskFailsTheWriteClearlyAndKeepsTheFormerValue) {
  {
    SqliteStore store(location);
    store.set(Kind::plain, "a:/big", "before");
  }
  std::vector<std::string> output;
  int status = 0;
  {
    const FileSizeLimit limit(48 * 1024);
    Child tool({VIMO_TOOL_FILE, "set", "a:/big", std::string(100 * 1024, 'x')}, settings());
    for (std::string line; tool.readLine(line);) {
      output.push_back(line);
    }
    status = tool.wait();
  }
  EXPECT_EQ(vimo_test::exitCode(status), 4);  // not ended by SIGXFSZ
  ASSERT_EQ(output.size(), 1u);
  EXPECT_THAT(output[0], HasSubstr("vimo: persist: cannot write to the store"));
  EXPECT_THAT(output[0], HasSubstr(location.database));

  SqliteStore store(location);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/big", found), "before");
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
}

TEST_F(SqliteStoreTest, AFullDiskFailsEveryWriteOfItsGroupAndKeepsTheFormerValues) {
  constexpr int threads = 8;
  constexpr int count = 5;
  const std::string padding(20000, 'x');
  {
    SqliteStore store(location);
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < count; ++i) {
        store.set(Kind::plain, "full/" + std::to_string(t) + "/" + std::to_string(i), "former");
      }
    }
  }
  std::set<std::string> stored;
  std::set<std::string> failed;
  {
    const FileSizeLimit limit(256 * 1024);
    Child writer({STORE_WRITER_FILE, "full", std::to_string(count), std::to_string(threads),
                  std::to_string(padding.size())},
                 settings());
    for (std::string line; writer.readLine(line);) {
      if (line.rfind("failed ", 0) == 0) {
        failed.insert(line.substr(7));
      } else {
        stored.insert(line);
      }
    }
    EXPECT_EQ(vimo_test::exitCode(writer.wait()), 0);
  }
  EXPECT_FALSE(failed.empty());
  EXPECT_EQ(stored.size() + failed.size(), std::size_t{threads * count});
  SqliteStore store(location);
  for (const std::string& name : stored) {
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, "full/" + name, found), "value " + name + padding) << name;
  }
  for (const std::string& name : failed) {
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, "full/" + name, found), "former") << name;
  }
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
}

TEST_F(SqliteStoreTest, ASecretThatCannotBeSealedFailsAloneAndThePlainWritesOfItsGroupAreStored) {
  {
    SqliteStore store(location);
    store.set(Kind::secret, "a:/s", "sealed");
  }
  ASSERT_EQ(::unlink(location.keyFile.c_str()), 0);  // the store holds a secret: no new key
  SqliteStore store(location);
  constexpr int count = 300;
  std::atomic<int> plainFailed{0};
  std::atomic<int> secretStored{0};
  std::thread plain([&] {
    for (int i = 0; i < count; ++i) {
      try {
        store.set(Kind::plain, "a:/plain", std::to_string(i));
      } catch (const StoreError&) {
        ++plainFailed;
      }
    }
  });
  std::thread secret([&] {
    for (int i = 0; i < count; ++i) {
      try {
        store.set(Kind::secret, "a:/t", std::to_string(i));
        ++secretStored;
      } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("is missing"));
      }
    }
  });
  plain.join();
  secret.join();
  EXPECT_EQ(plainFailed, 0);
  EXPECT_EQ(secretStored, 0);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/plain", found), std::to_string(count - 1));
}

TEST_F(SqliteStoreTest, ValuesPersistAcrossProcesses) {
  {
    SqliteStore store(location);
    store.set(Kind::plain, "a:/from-parent", "parent");
  }
  Child child({VIMO_TOOL_FILE, "--store", location.database, "get", "a:/from-parent"}, settings());
  std::string line;
  ASSERT_TRUE(child.readLine(line));
  EXPECT_EQ(line, "parent");
  EXPECT_EQ(child.wait(), 0);
}

// Each round kills a writer process with several threads, readers among them, at a random point,
// while another process writes and exits on its own.
TEST_F(SqliteStoreTest, EveryAcknowledgedWriteSurvivesAKill) {
  std::mt19937 random(20261222);
  const struct { int writers, readers; } rounds[] = {{1, 0}, {4, 2}, {8, 4}, {4, 4}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "round" + std::to_string(round);
    Child writer({STORE_WRITER_FILE, prefix, "100000", std::to_string(rounds[round].writers), "0",
                  std::to_string(rounds[round].readers)},
                 settings());
    Child bystander({STORE_WRITER_FILE, prefix + "by", "30", "2", "0", "1"}, settings());
    std::set<std::string> acknowledged;
    std::string line;
    const long killAt = std::uniform_int_distribution<long>(20, 400)(random);
    while (writer.readLine(line)) {
      ASSERT_THAT(line, Not(AnyOf(HasSubstr("failed"), HasSubstr("stale"))));
      acknowledged.insert(prefix + "/" + line);
      if (static_cast<long>(acknowledged.size()) == killAt) {
        writer.kill();
      }
    }
    writer.wait();
    ASSERT_GE(static_cast<long>(acknowledged.size()), killAt);
    while (bystander.readLine(line)) {
      ASSERT_THAT(line, Not(AnyOf(HasSubstr("failed"), HasSubstr("stale"))));
      acknowledged.insert(prefix + "by/" + line);
    }
    EXPECT_EQ(vimo_test::exitCode(bystander.wait()), 0);

    SqliteStore store(location);
    for (const std::string& path : acknowledged) {
      bool found = false;
      ASSERT_EQ(store.get(Kind::plain, path, found), "value " + path.substr(path.find('/') + 1));
      ASSERT_TRUE(found);
    }
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  }
}

// Closing any descriptor of the database drops every lock the process holds on it. A process
// whose new connections did that would look gone to another process closing the store, which then
// checkpoints and deletes the log under it: its later writes would go to a deleted log, seen by
// no other process and lost when it closes.
TEST_F(SqliteStoreTest, AProcessThatOpensConnectionsKeepsItsLocksWhileAnotherWritesAndExits) {
  const std::string go = folder + "/go";
  Child holder({STORE_HOLDER_FILE, "held", go, "4"}, settings());
  std::map<std::string, std::string> written;  // path and value of each acknowledged write
  const auto readUntil = [&](const std::string& mark) {
    for (std::string line; holder.readLine(line) && line != mark;) {
      ASSERT_EQ(line.rfind("held/", 0), 0u) << line;
      written[line] = "value " + line;
    }
  };
  readUntil("ready");  // its pool has grown by four connections
  Child other({STORE_WRITER_FILE, "other", "20"}, settings());
  for (std::string line; other.readLine(line);) {
    ASSERT_THAT(line, Not(HasSubstr("failed")));
    written["other/" + line] = "value " + line;
  }
  ASSERT_EQ(vimo_test::exitCode(other.wait()), 0);
  for (const char* journal : {"-wal", "-shm"}) {
    EXPECT_EQ(::access((location.database + journal).c_str(), F_OK), 0)
        << journal << " was deleted under the holder";
  }
  std::ofstream(go).close();
  readUntil("done");
  ASSERT_EQ(written.size(), 40u);
  const auto expectAll = [&](const char* when) {
    SCOPED_TRACE(when);
    SqliteStore store(location);
    for (const auto& [path, value] : written) {
      bool found = false;
      EXPECT_EQ(store.get(Kind::plain, path, found), value) << path;
    }
  };
  expectAll("read by a third process while the holder is open");
  std::ofstream(go + ".end").close();
  EXPECT_EQ(vimo_test::exitCode(holder.wait()), 0);
  expectAll("read after every process has closed the store");
}

// A second store of the same file in one process checks it by name alone, without a descriptor
// whose close would drop the first store's locks.
TEST_F(SqliteStoreTest, ASecondStoreOfTheFileInTheProcessLeavesTheFirstItsLocks) {
  SqliteStore first(location);
  first.set(Kind::plain, "a:/first", "1");
  {
    SqliteStore second(location);
    second.set(Kind::plain, "a:/second", "2");
  }
  Child other({STORE_WRITER_FILE, "other", "5"}, settings());
  ASSERT_EQ(vimo_test::exitCode(other.wait()), 0);
  EXPECT_EQ(::access((location.database + "-wal").c_str(), F_OK), 0);
  first.set(Kind::plain, "a:/after", "3");
  Child reader({VIMO_TOOL_FILE, "get", "a:/after"}, settings());
  EXPECT_EQ(reader.readAll(), "3\n");
  EXPECT_EQ(vimo_test::exitCode(reader.wait()), 0);
}

// A process that finds the key linked by another after it looked, while it made its own, uses
// that key.
TEST_F(SqliteStoreTest, AKeyLinkedFirstByAnotherProcessIsUsed) {
#ifdef VIMO_SANITIZED
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
  const std::string theirs = folder + "/their.key";
  {
    std::ofstream key(theirs, std::ios::binary);
    key << std::string(32, 'k');
  }
  ::chmod(theirs.c_str(), 0600);
  ChildOptions options = settings();
  options.environment.insert(options.environment.end(),
                             {"LD_PRELOAD=" LINK_FIRST_SHIM_FILE, "VIMO_LINK_FIRST_NAME=secret.key",
                              "VIMO_LINK_FIRST_SOURCE=" + theirs});
  options.input = "mine\n";
  Child writer({VIMO_TOOL_FILE, "set-secret", "a:/s"}, options);
  EXPECT_EQ(writer.readAll(), "");
  EXPECT_EQ(vimo_test::exitCode(writer.wait()), 0);
  EXPECT_EQ(fileBytes(location.keyFile), std::string(32, 'k'));
  SqliteStore store(location);
  bool found = false;
  EXPECT_EQ(store.get(Kind::secret, "a:/s", found), "mine");
}

// Writers of several processes at once, beside another program that writes the file without the
// store's lock (as the sqlite3 shell or an older release would), each of its transactions holding
// SQLite's write lock for a moment: SQLite's own lock keeps them apart, and every acknowledged
// write is stored.
TEST_F(SqliteStoreTest, ProcessesWritingAtOnceLoseNothing) {
  constexpr int writers = 4;
  constexpr int count = 150;
  SqliteStore(location).set(Kind::plain, "a:/made", "before the others open it");
  std::atomic<bool> writing{true};
  int otherCommits = 0;
  std::thread otherProgram([&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location.database.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    while (writing) {
      ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::string set = "INSERT OR REPLACE INTO settings (name, value) VALUES ('other', " +
                              std::to_string(++otherCommits) + "); COMMIT";
      ASSERT_EQ(sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
  });
  std::vector<std::unique_ptr<Child>> children;
  for (int w = 0; w < writers; ++w) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{STORE_WRITER_FILE, "writer" + std::to_string(w),
                                 std::to_string(count)},
        settings()));
  }
  std::map<std::string, std::string> acknowledged;
  for (std::size_t w = 0; w < children.size(); ++w) {
    for (std::string line; children[w]->readLine(line);) {
      EXPECT_THAT(line, Not(HasSubstr("failed")));
      acknowledged["writer" + std::to_string(w) + "/" + line] = "value " + line;
    }
    EXPECT_EQ(children[w]->wait(), 0);
  }
  writing = false;
  otherProgram.join();
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(writers * count));
  SqliteStore store(location);
  for (const auto& [path, value] : acknowledged) {
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, path, found), value) << path;
  }
  EXPECT_EQ(query("SELECT value FROM settings WHERE name = 'other'"), std::to_string(otherCommits));
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
}

// The lock file emptied, cut short, replaced and deleted, again and again, while writers of several
// processes (two threads each) write and a reader in each reads: the file only orders the
// writers, so every process lives, reads its own writes, and every acknowledged write is stored.
// Until half the writes are in, the file is only cut: a writer that keeps a replaced file open
// would not see the cuts of the one that took its place.
TEST_F(SqliteStoreTest, TheLockFileChangedUnderWritersCostsNoProcessAndNoWrite) {
  constexpr int writers = 4;
  constexpr int count = 200;
  SqliteStore(location).set(Kind::plain, "a:/made", "before the others open it");
  const std::string lock = location.database + "-lock";
  const std::string replacement = lock + ".new";
  std::atomic<bool> writing{true};
  std::thread tamperer([&] {
    bool cutsOnly = true;
    for (int round = 0; writing; ++round) {
      if (cutsOnly && round % 16 == 0) {
        // No answer while the writers keep the database busy: the next round asks again.
        const std::string rows = query("SELECT count(*) FROM attributes");
        cutsOnly = rows.empty() || std::stol(rows) < writers * count;
      }
      switch (cutsOnly ? round % 2 : round % 4) {
        case 0:
          ::truncate(lock.c_str(), 0);
          break;
        case 1:
          ::truncate(lock.c_str(), 3);
          break;
        case 2:
          ::close(::open(replacement.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
          ::rename(replacement.c_str(), lock.c_str());
          break;
        default:
          ::unlink(lock.c_str());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::vector<std::unique_ptr<Child>> children;
  for (int w = 0; w < writers; ++w) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{STORE_WRITER_FILE, "writer" + std::to_string(w),
                                 std::to_string(count), "2", "0", "1"},
        settings()));
  }
  std::vector<std::string> acknowledged;
  for (std::size_t w = 0; w < children.size(); ++w) {
    for (std::string line; children[w]->readLine(line);) {
      EXPECT_THAT(line, Not(AnyOf(HasSubstr("failed"), HasSubstr("stale"))));
      acknowledged.push_back("writer" + std::to_string(w) + "/" + line);
    }
    EXPECT_EQ(children[w]->wait(), 0) << "writer " << w;
  }
  writing = false;
  tamperer.join();
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(writers * 2 * count));
  SqliteStore store(location);
  for (const std::string& path : acknowledged) {
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, path, found), "value " + path.substr(path.find('/') + 1))
        << path;
  }
}

// The log, the index or the lock file deleted under two writer processes (two threads each), and
// two more writers started after it: a process that would make a new log or index beside the
// running ones is refused until they have closed the store, so that no process writes apart from
// the others, and every acknowledged write is stored.
TEST_F(SqliteStoreTest, AJournalDeletedUnderWritersLosesNoAcknowledgedWrite) {
  for (const char* journal : {"-shm", "-wal", "-lock"}) {
    SCOPED_TRACE(journal);
    const auto start = [this, journal](const std::string& who, int count) {
      return std::make_unique<Child>(
          std::vector<std::string>{STORE_WRITER_FILE, who + journal, std::to_string(count), "2"},
          settings());
    };
    std::vector<std::unique_ptr<Child>> children;
    std::vector<std::string> names;
    std::vector<std::string> acknowledged;
    for (const char* who : {"first", "second"}) {
      children.push_back(start(who, 300));
      names.push_back(who);
      std::string line;
      ASSERT_TRUE(children.back()->readLine(line)) << who << " did not write";
      acknowledged.push_back(who + std::string(journal) + "/" + line);
    }
    ASSERT_EQ(::unlink((location.database + journal).c_str()), 0);
    for (const char* who : {"third", "fourth"}) {
      children.push_back(start(who, 100));
      names.push_back(who);
    }
    for (std::size_t c = 0; c < children.size(); ++c) {
      for (std::string line; children[c]->readLine(line);) {
        if (line.rfind("failed ", 0) != 0) {
          acknowledged.push_back(names[c] + journal + "/" + line);
        }
      }
      EXPECT_EQ(children[c]->wait(), 0) << names[c];
    }
    SqliteStore store(location);
    for (const std::string& path : acknowledged) {
      bool found = false;
      EXPECT_EQ(store.get(Kind::plain, path, found), "value " + path.substr(path.find('/') + 1))
          << path;
    }
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  }
}

// A store put in the place of a running one by mv: the process that holds the old file refuses its
// writes at once and its reads within a moment, giving only the old file's values until then; a
// process that opens the store meanwhile is refused, so that none reads the new file through the
// old log and index; once the old one is closed, the new file is the store.
TEST_F(SqliteStoreTest, AStoreMovedIntoPlaceIsNeverReadThroughTheOldOne) {
  const SqliteLocation restored{folder + "/restored/attributes.db", location.keyFile};
  {
    SqliteStore copy(restored);
    copy.set(Kind::plain, "a:/x", "restored");
    copy.set(Kind::plain, "a:/only", "in the restored one");
  }
  auto running = std::make_unique<SqliteStore>(location);
  running->set(Kind::plain, "a:/x", "old");
  bool found = false;
  ASSERT_EQ(running->get(Kind::plain, "a:/x", found), "old");
  ASSERT_EQ(::rename(restored.database.c_str(), location.database.c_str()), 0);
  EXPECT_THROW(running->set(Kind::plain, "a:/x", "late"), StoreError);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    try {
      EXPECT_EQ(running->get(Kind::plain, "a:/x", found), "old");
    } catch (const StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr("was moved, replaced or deleted while in use"));
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "the old file was read on";
  const auto get = [this](const char* path) {
    Child reader({VIMO_TOOL_FILE, "get", path}, settings());
    const std::string output = reader.readAll();
    return std::make_pair(vimo_test::exitCode(reader.wait()), output);
  };
  const auto meanwhile = get("a:/x");
  EXPECT_EQ(meanwhile.first, 4);
  EXPECT_THAT(meanwhile.second, HasSubstr("was replaced while a process still uses the store"));
  running.reset();
  EXPECT_EQ(get("a:/x"), std::make_pair(0, std::string("restored\n")));
  EXPECT_EQ(get("a:/only"), std::make_pair(0, std::string("in the restored one\n")));
}

// A store moved away with its journals while a process holds it, and a new store made at the name
// whose writer is killed with an acknowledged write in its log: the last holder of the moved file
// leaves the new store's journals alone as it closes.
TEST_F(SqliteStoreTest, AStoreMovedAwayWithItsJournalsLeavesTheJournalsOfTheNewOneAlone) {
  auto running = std::make_unique<SqliteStore>(location);
  running->set(Kind::plain, "a:/old", "in the moved one");
  const std::string away = folder + "/away";
  ASSERT_EQ(::mkdir(away.c_str(), 0700), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(
        ::rename((location.database + suffix).c_str(), (away + "/attributes.db" + suffix).c_str()),
        0)
        << suffix;
  }
  {
    Child writer({STORE_WRITER_FILE, "new", "1000000"}, settings());
    std::string line;
    ASSERT_TRUE(writer.readLine(line)) << "the new store's writer did not write";
    writer.kill();
    writer.wait();
  }
  running.reset();
  Child reader({VIMO_TOOL_FILE, "get", "new/0"}, settings());
  EXPECT_EQ(reader.readAll(), "value 0\n");
  EXPECT_EQ(vimo_test::exitCode(reader.wait()), 0);
}

// Two stores, each held by a process of its own, and one moved by mv onto the other's name: a
// process that opens the name then is refused, as the index beside the name is held by processes
// none of which holds the file there, and would give it the other file's log.
TEST_F(SqliteStoreTest, AStoreMovedOntoAnotherHeldOneIsRefusedUntilItsHoldersClose) {
  const std::string other = folder + "/other/attributes.db";
  ASSERT_EQ(::mkdir((folder + "/other").c_str(), 0700), 0);
  ChildOptions otherSettings = settings();
  otherSettings.environment[0] = std::string(persist::storeVariable) + "=" + other;
  const std::string go = folder + "/go";
  Child holder({STORE_HOLDER_FILE, "first", go, "0"}, settings());
  Child otherHolder({STORE_HOLDER_FILE, "second", go, "0"}, otherSettings);
  for (Child* child : {&holder, &otherHolder}) {
    std::string line;
    while (child->readLine(line) && line != "ready") {
    }
    ASSERT_EQ(line, "ready");
  }
  ASSERT_EQ(::rename(other.c_str(), location.database.c_str()), 0);
  {
    Child reader({VIMO_TOOL_FILE, "get", "first/before/0"}, settings());
    EXPECT_THAT(reader.readAll(), HasSubstr("was replaced while a process still uses the store"));
    EXPECT_EQ(vimo_test::exitCode(reader.wait()), 4);
  }
  for (Child* child : {&holder, &otherHolder}) {
    child->kill();  // the writes they would make next are refused: their files were moved
    child->wait();
  }
}

// A host program that reads the store's file through SQLite itself, holding its index, is no sign
// of a file put in the place of another: its stores open and write beside it.
TEST_F(SqliteStoreTest, AHostsOwnConnectionToTheFileIsNoReplacedFile) {
  SqliteStore(location).set(Kind::plain, "a:/x", "stored");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(location.database.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM attributes", nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    SqliteStore store(location);
    store.set(Kind::plain, "a:/y", "beside the host's connection");
    bool found = false;
    EXPECT_EQ(store.get(Kind::plain, "a:/x", found), "stored");
  }
  sqlite3_close(db);
}

TEST_F(SqliteStoreTest, ThreadsShareOneStore) {
  SqliteStore store(location);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "t" + std::to_string(t) + "/" + std::to_string(i);
        store.set(t % 2 == 0 ? Kind::plain : Kind::secret, path, path);
        bool found = false;
        EXPECT_EQ(store.get(t % 2 == 0 ? Kind::plain : Kind::secret, path, found), path);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(query("SELECT count(*) FROM attributes"), "400");
}

}  // namespace
